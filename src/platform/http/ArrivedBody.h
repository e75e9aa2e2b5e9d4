// A whole answer body handed over by its request to be stored: the file it was streamed
// into (or, from a local URL, the bytes), its digest, and the target it goes to.
//
// It refers to no request and to nothing of the main thread, so any thread may check and
// store it (one thread at a time): an owner that stores arrivals off the main thread
// takes the body from the finished request and hands it on. Let go without Commit(), it
// removes its file (a kept partial file's bytes were the whole body: they go too, as
// when the request itself is let go).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/Crypto.h"
#include "platform/engine/Files.h"

namespace plat::http {

struct BodyFileLock;
struct TransferResponse;

class ArrivedBody {
public:
    ~ArrivedBody();
    ArrivedBody(const ArrivedBody&) = delete;
    ArrivedBody& operator=(const ArrivedBody&) = delete;

    // Takes the successful body of `response` (streamed for `target`); the response keeps
    // no file afterwards. Null when it holds no successful body.
    static std::unique_ptr<ArrivedBody> Take(TransferResponse& response, std::string target);

    const std::string& target() const { return target_; }
    // MD5 of the body as 32 lowercase hex digits; absent when none was computed.
    std::optional<std::string> md5Hex() const;
    uint64_t length() const { return length_; }
    // Bytes of it kept from an earlier attempt (a resumed partial file).
    uint64_t resumedBytes() const { return resumed_; }

    // Puts the body in place of the target (one rename in one directory, so a crash
    // leaves the old file or the new one; a body held in memory is written the atomic
    // way). Once only. False with the reason when it fails. Deferred: no flush (see
    // plat::engine::Durability).
    bool Commit(std::string* error = nullptr,
                plat::engine::Durability durability = plat::engine::Durability::Synced);
    bool committed() const { return committed_; }

private:
    ArrivedBody() = default;
    std::string target_;
    std::string path_;  // the streamed file; "" for a body held in memory
    std::shared_ptr<BodyFileLock> lock_;
    std::vector<uint8_t> bytes_;
    std::optional<plat::engine::Md5Digest> md5_;
    uint64_t length_ = 0, resumed_ = 0;
    bool committed_ = false;
};

}  // namespace plat::http
