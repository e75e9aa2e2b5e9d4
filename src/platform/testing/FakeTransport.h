// A scripted transport for unit tests: completes chosen requests at chosen frames with
// chosen results, and records every request it was given.
//
// Frames: the fake counts deliveries (one per engine frame, step 2 of Tick). A request
// sent while the count is f with a reply of `afterFrames` n completes in the delivery
// that brings the count to f + n, so n = 1 means "in the next frame" (as a local file).
// Unscripted URLs end with a connection error naming the URL, so a test notices.
//
// Install it for a test with plat::http::ScopedTransport (see Install()).
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/Transport.h"

namespace plat::http {

class FakeTransport : public Transport {
public:
    struct Reply {
        Result result = Result::Success;
        long status = 200;
        std::vector<uint8_t> body;
        std::string error;    // empty: derived (status line for a protocol error)
        std::vector<Header> headers;  // of the answer
        int afterFrames = 1;  // >= 1
        bool hold = false;    // stays pending until Complete()
        // TLS: when set and the request has a certificate handler, the handler is asked
        // about this certificate, told `standardVerdict` as the standard check's verdict.
        std::optional<std::vector<uint8_t>> certificate;
        bool standardVerdict = true;

        static Reply Ok(std::string_view body, int afterFrames = 1);
        static Reply Bytes(std::vector<uint8_t> body, int afterFrames = 1);
        // A protocol error for a status of 400 or more, else a success with that status.
        static Reply Status(long status, std::string_view body = {}, int afterFrames = 1);
        static Reply ConnectionFailure(std::string error = "Cannot connect to destination host",
                                       int afterFrames = 1);
        static Reply DataFailure(std::string error, int afterFrames = 1);
        static Reply Held();
    };

    struct Sent {
        std::string method;
        std::string url;
        std::vector<Header> headers;
        std::string body;
        bool hasCertificateHandler = false;
        int64_t frame = 0;  // the fake's frame count when it was sent
        std::optional<std::string> HeaderValue(std::string_view name) const;
    };

    // Creates a fake and installs it until the returned guard goes.
    struct Installed {
        std::shared_ptr<FakeTransport> fake;
        std::unique_ptr<ScopedTransport> scope;
        FakeTransport* operator->() const { return fake.get(); }
        FakeTransport& operator*() const { return *fake; }
    };
    static Installed Install();

    // Replies for `url`, used in order; the last one stays for any later request.
    // A `url` ending in "*" matches every URL with that beginning (exact URLs win).
    void On(std::string url, Reply reply);
    // Replies for URLs nothing is scripted for (default: a connection error).
    void SetFallback(Reply reply) { fallback_ = std::move(reply); }
    // Gives the oldest pending request for `url` this reply, delivered in the next
    // frame. False when no request for `url` is pending.
    bool Complete(const std::string& url, Reply reply);

    const std::vector<Sent>& sent() const { return sent_; }
    size_t CountSent(std::string_view url) const;
    size_t pending() const { return pending_.size(); }
    size_t cancelled() const { return cancelled_; }
    int64_t frame() const { return frame_; }

    void Start(std::shared_ptr<Transfer> transfer) override;
    void Cancel(const std::shared_ptr<Transfer>& transfer) override;
    void Poll() override;

private:
    struct Pending {
        std::shared_ptr<Transfer> transfer;
        Reply reply;
        int64_t due = 0;
    };
    Reply Next(const std::string& url);
    void Finish(Pending& p);

    std::map<std::string, std::deque<Reply>> scripts_;
    std::optional<Reply> fallback_;
    std::vector<Sent> sent_;
    std::vector<Pending> pending_;
    size_t cancelled_ = 0;
    int64_t frame_ = 0;
};

}  // namespace plat::http
