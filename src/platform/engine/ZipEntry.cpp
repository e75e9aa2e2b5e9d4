/*
 * Reads an opened zip entry into a buffer that doubles as it fills, and accepts it only when its
 * length equals the declared size.
 */
#include "platform/engine/ZipEntry.h"

#include <zip.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace plat::engine {

Bytes ReadZipEntryToEnd(zip_file* file, uint64_t declared, uint64_t packageSize) {
    constexpr uint64_t kFirstBlock = 64 * 1024;
    Bytes bytes;
    uint64_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            // With 200000 declared and a 1000-byte package the buffer goes 65536, 131072, 200001.
            // An empty entry still gets one byte, so the read has room to show the end.
            uint64_t next =
                done == 0 ? std::min(declared, std::max(packageSize, kFirstBlock)) : 2 * done;
            // Room for one byte beyond the claim shows an entry that holds more.
            next = std::min(std::max(next, done + 1), declared + 1);
            bytes.resize(static_cast<size_t>(next));
        }
        // A read may return less than asked; the buffer grows only once it is full.
        zip_int64_t got = zip_fread(file, bytes.data() + done, bytes.size() - done);
        if (got < 0) throw std::runtime_error(zip_file_strerror(file));
        if (got == 0) break;
        done += static_cast<uint64_t>(got);
        if (done > declared)
            throw std::runtime_error("holds more than the " + std::to_string(declared) +
                                     " bytes it declares");
    }
    if (done != declared)
        throw std::runtime_error("declares " + std::to_string(declared) + " bytes but holds " +
                                 std::to_string(done));
    // Cuts off the spare room.
    bytes.resize(static_cast<size_t>(done));
    return bytes;
}

}  // namespace plat::engine
