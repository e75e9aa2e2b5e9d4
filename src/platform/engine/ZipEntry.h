// Reading a compressed zip entry whole without trusting its directory record.
#pragma once
#include <cstdint>

#include "platform/engine/Files.h"

struct zip_file;  // libzip's zip_file_t

namespace plat::engine {

// Reads an entry opened for decoding (zip_fopen_index without
// ZIP_FL_COMPRESSED) to its end, so libzip checks its CRC there. The buffer
// starts no larger than the package file (`packageSize`) and grows as bytes
// arrive, so a `declared` size that lies costs no memory. Throws
// std::runtime_error with the reason (a CRC or decoding error, more or fewer
// bytes than declared); the caller names the entry.
Bytes ReadZipEntryToEnd(zip_file* file, uint64_t declared, uint64_t packageSize);

}  // namespace plat::engine
