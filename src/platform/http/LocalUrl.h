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
// The same for a transfer of a local URL, as a transport would fill it: its byte
// progress, and the body's digest when the request asks for one (not yet completed).
void LoadLocalTransfer(Transfer& transfer);

}  // namespace plat::http
