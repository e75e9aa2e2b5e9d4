// A GET whose successful body is streamed into a file beside its target (as with
// WebRequest::StreamBodyToFile: resumable by the listed digest, digested on the hashing
// pool as it lands), which any thread may make, start, cancel and read. An owner that
// stores its arrivals off the main thread starts the next transfer from the thread that
// ended the last one, with no frame in between.
//
// Contract:
//  - Start() once. `done` runs exactly once, on the thread that completed the transfer
//    (a transport worker or the hashing pool; the main thread for a scripted transport,
//    inside Start() for a local URL), unless the fetch was cancelled or let go before the
//    completion came: that completion is dropped, and its body file with it. `done` must
//    be short (it holds up the transport's thread).
//  - After `done`, the results may be read on any thread, by one thread at a time.
//  - Cancel() from any thread. A transfer broken off keeps its partial file for a later
//    attempt. A `done` already running when Cancel() returns still ends.
//  - Let go with a whole body not taken (TakeBody), the body's file goes.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/BodyFile.h"
#include "platform/http/HttpSettings.h"
#include "platform/http/Transfer.h"

namespace plat::http {

class ArrivedBody;
class TransferLane;
class Transport;

class BodyFetch : public std::enable_shared_from_this<BodyFetch> {
public:
    struct Options {
        std::string url;
        BodyFileRequest file;
        // Caps a body kept in memory (an error answer; a local file); 0: none.
        uint64_t maxBodyBytes = 0;
        std::shared_ptr<TransferLane> lane;  // null: straight to the transport
        HttpSettings settings;
        std::shared_ptr<Transport> transport;  // null: the process-wide one
    };

    static std::shared_ptr<BodyFetch> Make(Options options);
    ~BodyFetch();
    BodyFetch(const BodyFetch&) = delete;
    BodyFetch& operator=(const BodyFetch&) = delete;

    void Start(std::function<void()> done);
    void Cancel();

    // After `done`.
    Result result() const { return transfer_->response.result; }
    long responseCode() const { return transfer_->response.responseCode; }
    const std::string& error() const { return transfer_->response.error; }
    // A disk failure on the body's way in, "" otherwise (see WebRequest::storageError).
    const std::string& storageError() const { return transfer_->response.storageError; }
    // Seconds a 429 or 503 answer asks to wait (see WebRequest::retryAfterSeconds).
    std::optional<double> retryAfterSeconds() const;
    // The successful body, once (null otherwise).
    std::unique_ptr<ArrivedBody> TakeBody();

    // Any time: body bytes there so far and the announced length (-1 while unknown).
    int64_t downloadedBytes() const { return transfer_->bytesDone.load(); }
    int64_t expectedBytes() const { return transfer_->bytesExpected.load(); }
    // Bytes kept from an earlier attempt; 0 until done.
    uint64_t resumedBytes() const;
    bool completed() const { return completed_.load(); }
    const std::string& url() const { return transfer_->request.url; }

private:
    explicit BodyFetch(Options options);
    void Completed(const std::function<void()>& done);

    Options options_;
    std::shared_ptr<Transfer> transfer_;
    std::shared_ptr<Transport> transport_;
    std::atomic<bool> started_{false}, completed_{false}, taken_{false};
};

}  // namespace plat::http
