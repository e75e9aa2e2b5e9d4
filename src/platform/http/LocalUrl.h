// file:// and jar:file://<package>!/<entry> URLs, read from local storage by the web
// request itself (the package directory of an app is such a jar URL).
#pragma once
#include <string>
#include <string_view>

#include "platform/http/Transfer.h"

namespace plat::http {

bool IsLocalUrl(std::string_view url);
// Reads the file or package entry into `response`. A missing file, package or entry is
// a connection error whose text names it. Paths are taken as written (no %-decoding).
// A file or entry longer than `maxBodyBytes` (0: no cap) is not read: a data-processing
// error with TooLargeError's text and `bodyTooLarge` set.
void LoadLocalUrl(const std::string& url, TransferResponse& response, uint64_t maxBodyBytes = 0);

}  // namespace plat::http
