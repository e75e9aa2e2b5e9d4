/*
 * Answers HTTP transfers from scripted replies instead of the network. Start records the request,
 * picks its reply through Next and queues it in pending_ with the frame at which it falls due.
 * Poll advances the frame count, takes the due entries out and hands each to Finish, which fills
 * the response and completes the transfer. Held replies wait in the same queue until Complete
 * gives them a real one or Cancel drops them.
 */
#include "platform/testing/FakeTransport.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cctype>

namespace plat::http {
namespace {
// The sizes must match first, because std::equal reads as many characters of b as a has.
bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, which a plain char can hold, hence
               // the casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

FakeTransport::Reply FakeTransport::Reply::Ok(std::string_view body, int afterFrames) {
    Reply r;
    r.body.assign(body.begin(), body.end());
    r.afterFrames = afterFrames;
    return r;
}

FakeTransport::Reply FakeTransport::Reply::Bytes(std::vector<uint8_t> body, int afterFrames) {
    Reply r;
    r.body = std::move(body);
    r.afterFrames = afterFrames;
    return r;
}

FakeTransport::Reply FakeTransport::Reply::Status(long status, std::string_view body,
                                                  int afterFrames) {
    Reply r = Ok(body, afterFrames);
    r.status = status;
    // 404 becomes a ProtocolError, while 302 or 204 stays a Success carrying its status.
    r.result = status >= 400 ? Result::ProtocolError : Result::Success;
    return r;
}

FakeTransport::Reply FakeTransport::Reply::ConnectionFailure(std::string error, int afterFrames) {
    Reply r;
    r.result = Result::ConnectionError;
    // No answer arrived, so the default status of 200 must not show.
    r.status = 0;
    r.error = std::move(error);
    r.afterFrames = afterFrames;
    return r;
}

FakeTransport::Reply FakeTransport::Reply::DataFailure(std::string error, int afterFrames) {
    Reply r;
    r.result = Result::DataProcessingError;
    r.error = std::move(error);
    r.afterFrames = afterFrames;
    return r;
}

FakeTransport::Reply FakeTransport::Reply::Held() {
    Reply r;
    // While hold is set Poll ignores the due frame, so afterFrames has no effect here.
    r.hold = true;
    return r;
}

std::optional<std::string> FakeTransport::Sent::HeaderValue(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (SameName(k, name)) return v;
    // Absent differs from a header sent with an empty value, which gives "".
    return std::nullopt;
}

FakeTransport::Installed FakeTransport::Install() {
    Installed i;
    i.fake = std::make_shared<FakeTransport>();
    i.scope = std::make_unique<ScopedTransport>(i.fake);
    return i;
}

void FakeTransport::On(std::string url, Reply reply) {
    // Scripting the same URL again adds to its queue and replaces nothing.
    scripts_[std::move(url)].push_back(std::move(reply));
}

size_t FakeTransport::CountSent(std::string_view url) const {
    return static_cast<size_t>(
        std::count_if(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.url == url; }));
}

FakeTransport::Reply FakeTransport::Next(const std::string& url) {
    auto it = scripts_.find(url);
    if (it == scripts_.end()) {
        // Longest matching "prefix*" script.
        size_t best = 0;
        for (auto s = scripts_.begin(); s != scripts_.end(); ++s) {
            const std::string& key = s->first;
            if (key.empty() || key.back() != '*') continue;
            size_t n = key.size() - 1;
            if (url.compare(0, n, key, 0, n) == 0 && n + 1 > best) {
                best = n + 1;
                it = s;
            }
        }
    }
    if (it == scripts_.end() || it->second.empty()) {
        if (fallback_) return *fallback_;
        return Reply::ConnectionFailure("FakeTransport: nothing scripted for " + url);
    }
    // Copied before the pop destroys it. Replies A and B answer A, B, B and so on, since the last
    // one is never popped.
    Reply r = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return r;
}

void FakeTransport::Start(std::shared_ptr<Transfer> transfer) {
    // The reference stays valid after the move below, because the pending entry then owns the same
    // Transfer.
    const TransferRequest& req = transfer->request;
    sent_.push_back(Sent{req.method, req.url, req.headers, req.body,
                         req.certificateHandler != nullptr, frame_});
    Pending p{std::move(transfer), Next(req.url), 0};
    // At least one frame ahead: at frame 5 an afterFrames of 0 or 1 gives 6, which the next Poll
    // reaches.
    p.due = frame_ + std::max(1, p.reply.afterFrames);
    pending_.push_back(std::move(p));
}

void FakeTransport::Cancel(const std::shared_ptr<Transfer>& transfer) {
    // Matched by identity, so two requests for one URL stay distinct. A transfer Poll has already
    // taken out is not found and not counted.
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const Pending& p) { return p.transfer == transfer; });
    if (it != pending_.end()) {
        pending_.erase(it);
        ++cancelled_;
    }
}

bool FakeTransport::Complete(const std::string& url, Reply reply) {
    // pending_ keeps the order of Start, so the first match is the oldest. It need not be held: a
    // reply still waiting for its frame is replaced too.
    for (auto& p : pending_) {
        if (p.transfer->request.url != url) continue;
        p.reply = std::move(reply);
        p.reply.hold = false;
        // The afterFrames of the new reply is ignored.
        p.due = frame_ + 1;
        return true;
    }
    return false;
}

void FakeTransport::Finish(Pending& p) {
    TransferResponse& r = p.transfer->response;
    const Reply& reply = p.reply;
    r.result = reply.result;
    r.responseCode = reply.status;
    r.body = reply.body;
    r.error = reply.error;
    if (r.result == Result::ProtocolError && r.error.empty()) r.error = StatusLineFor(reply.status);
    if (r.result != Result::Success && r.result != Result::ProtocolError && r.error.empty())
        r.error = "FakeTransport: failure";
    const auto& handler = p.transfer->request.certificateHandler;
    // Only a successful reply with a certificate is checked. A false standardVerdict refuses it
    // even when the handler accepts or there is none.
    if (reply.certificate && r.result == Result::Success) {
        bool ok = reply.standardVerdict;
        bool handlerOk = true;
        if (handler) {
            // Set only while the handler runs, so that it can consult the standard verdict.
            detail::StandardVerdictScope scope(reply.standardVerdict);
            handlerOk = handler->ValidateCertificate(*reply.certificate);
        }
        if (!ok || !handlerOk) {
            r.result = Result::ConnectionError;
            r.responseCode = 0;
            r.body.clear();
            r.error = !ok ? "SSL peer certificate or SSH remote key was not OK"
                          : "Certificate refused by the certificate handler";
        }
    }
    // A body kept in memory beyond the request's cap is refused, as with libcurl.
    const uint64_t cap = p.transfer->request.maxBodyBytes;
    // A body bound for a file is exempt from the cap only on success; the body of a 404 stays in
    // memory and is capped. With a cap of 10, 10 bytes pass and 11 are refused; a cap of 0 means
    // no limit.
    const bool inMemory = !p.transfer->request.bodyFile || r.result != Result::Success;
    if (cap > 0 && inMemory && r.body.size() > cap &&
        (r.result == Result::Success || r.result == Result::ProtocolError)) {
        r.result = Result::DataProcessingError;
        r.error = TooLargeError(cap);
        r.bodyTooLarge = true;
        r.body.clear();
    }
    // Digested like the real transport: the bytes delivered, for a response with a body.
    if (p.transfer->request.digestBody &&
        (r.result == Result::Success || r.result == Result::ProtocolError))
        r.bodyMd5 = plat::engine::Md5Of(r.body.data(), r.body.size());
    r.headers = reply.headers;
    if (r.result == Result::Success || r.result == Result::ProtocolError) {
        // Stored before the file step below empties the body, which would make both counts 0.
        p.transfer->bytesDone.store(static_cast<int64_t>(r.body.size()));
        p.transfer->bytesExpected.store(static_cast<int64_t>(r.body.size()));
    }
    // A streamed success lands in a private file beside the target, as with libcurl.
    const auto& file = p.transfer->request.bodyFile;
    if (file && r.result == Result::Success) {
        std::string path = file->target + ".tmp-XXXXXX";
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(file->target).parent_path(), ec);
        // mkstemp writes the chosen name over the X's in place, so path names the real file
        // afterwards. A folder that could not be created shows up here as a failed open.
        int fd = ::mkstemp(path.data());
        bool written = fd >= 0 && ::write(fd, r.body.data(), r.body.size()) ==
                                      static_cast<ssize_t>(r.body.size());
        if (fd >= 0) ::close(fd);
        if (written) {
            r.bodyPath = path;
            r.bodyLength = r.body.size();
            r.body.clear();
        } else {
            if (fd >= 0) ::unlink(path.c_str());
            r.result = Result::DataProcessingError;
            r.error = r.storageError = "FakeTransport: cannot write " + path;
            // The digest was taken before the write, so it is dropped along with the body that was
            // not delivered.
            r.bodyMd5.reset();
        }
    }
    FlushWholeBodyIfAsked(*p.transfer);
    // Comes last, so whoever sees the transfer complete finds the response filled in.
    p.transfer->Complete();
}

void FakeTransport::Poll() {
    ++frame_;
    // Due entries leave pending_ before any is finished, so a Start or Cancel made during Finish
    // cannot upset this loop's iterators. A request started then is due in the next Poll at the
    // earliest.
    std::vector<Pending> due;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (!it->reply.hold && it->due <= frame_) {
            due.push_back(std::move(*it));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& p : due) Finish(p);
}

}  // namespace plat::http
