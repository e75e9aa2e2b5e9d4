#include "platform/http/CurlTransport.h"

#include "platform/http/BodyDigester.h"
#include "platform/http/BufferPool.h"
#include "platform/http/TransferWatch.h"

#include <curl/curl.h>
#include <unistd.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace plat::http {
namespace {

// Reserve no more than this from a Content-Length up front; beyond it the buffer grows.
constexpr curl_off_t kMaxReserve = curl_off_t{1} << 30;
constexpr long kReceiveBuffer = 256 * 1024;
// Bodies from this size on are digested on the digest thread; smaller ones inline, where
// the hand-over would cost more than it saves.
constexpr curl_off_t kThreadedDigestMin = curl_off_t{1} << 20;
// Redirects followed for one request; a longer chain ends it.
constexpr long kMaxRedirects = 5;
// Requests one HTTP/2 connection carries at once; more to the same host open another
// connection of the worker. nginx allows 128 by default.
constexpr long kStreamsPerConnection = 100;

std::string Trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' '))
        s.remove_suffix(1);
    return std::string(s);
}

bool StartsHttps(const std::string& url) {
    if (url.size() < 8) return false;
    std::string scheme = url.substr(0, 8);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme == "https://";
}

int SslCtxIndex() {
    static int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return idx;
}

}  // namespace

// One transfer on the worker thread.
struct Easy {
    CURL* handle = nullptr;
    std::shared_ptr<Transfer> transfer;
    curl_slist* headers = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string statusLine;
    std::string caBundle;  // extra roots (PEM), kept alive for the blob
    bool reserved = false;
    bool outOfMemory = false;
    // The answer is longer than the request's cap for a body kept in memory.
    bool tooLarge = false;
    bool handlerConsulted = false;
    bool handlerVerdict = true;
    // Stall, low-speed and deadline watch.
    std::optional<TransferWatch> watch;
    // A body streamed into a file: the sink, whether the current answer's body goes
    // there, whether the request asked for the rest of a kept file, and why an answer
    // had to be given up (restart: once more without a range; sinkError: a failure).
    std::unique_ptr<detail::BodyFileSink> sink;
    bool streaming = false;
    bool rangeSent = false;
    bool restart = false;
    bool keptWhole = false;  // a 416 said the kept bytes are the whole file
    std::string sinkError;
    uint64_t bodyStart = 0;
    // The running digest of the body, when the request asked for one.
    std::optional<plat::engine::Md5> md5;
    // Instead of `md5`: the digest thread follows the body (reserved to its final size).
    detail::BodyDigester* digester = nullptr;
    std::shared_ptr<detail::BodyDigester::Job> digestJob;
    // The TLS contexts of the connections made for this request's certificate handler,
    // each with a reference held: pooled, a connection outlives the request, and a later
    // handshake on it (a renegotiation) must not find this request in its context.
    std::vector<SSL_CTX*> handlerContexts;

    void AbandonDigest() {
        if (digestJob) digester->Abandon(*digestJob);
        digestJob.reset();
    }

    ~Easy() {
        AbandonDigest();
        for (SSL_CTX* ctx : handlerContexts) {
            SSL_CTX_set_ex_data(ctx, SslCtxIndex(), nullptr);
            SSL_CTX_free(ctx);
        }
        if (handle) curl_easy_cleanup(handle);
        if (headers) curl_slist_free_all(headers);
    }
};

namespace {

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* e = static_cast<Easy*>(user);
    size_t n = size * count;
    if (e->transfer->cancelled.load(std::memory_order_relaxed)) return 0;
    if (e->streaming) {
        if (!e->sink->Write(data, n, &e->sinkError)) return 0;
        e->transfer->bytesDone.store(static_cast<int64_t>(e->sink->length()),
                                     std::memory_order_relaxed);
        return n;
    }
    auto& body = e->transfer->response.body;
    if (const uint64_t cap = e->transfer->request.maxBodyBytes; cap > 0 && body.size() + n > cap) {
        e->tooLarge = true;
        return 0;
    }
    try {
        if (!e->reserved) {
            e->reserved = true;
            curl_off_t length = -1;
            if (curl_easy_getinfo(e->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                    CURLE_OK &&
                length > 0 && body.empty())
                body = detail::TakeBuffer(static_cast<size_t>(std::min(length, kMaxReserve)));
            // (An announced length beyond the cap ended the transfer at its headers.)
            if (e->md5 && e->digester && length >= kThreadedDigestMin && length <= kMaxReserve &&
                body.empty() && body.capacity() >= static_cast<size_t>(length)) {
                e->digestJob = e->digester->Follow(body.data(), std::move(*e->md5));
                e->md5.reset();
            }
        }
        if (e->digestJob && body.size() + n > body.capacity()) {
            // More than announced: the buffer is about to move, so go on inline.
            e->md5 = e->digester->Stop(*e->digestJob);
            e->digestJob.reset();
        }
        body.insert(body.end(), reinterpret_cast<uint8_t*>(data),
                    reinterpret_cast<uint8_t*>(data) + n);
        if (e->md5) e->md5->Update(data, n);
        if (e->digestJob) e->digester->Publish(*e->digestJob, body.size());
        e->transfer->bytesDone.store(static_cast<int64_t>(body.size()), std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
        e->outOfMemory = true;
        return 0;
    }
    return n;
}

// Ends a transfer that stalls, trickles or runs past its deadline (TransferWatch).
// libcurl's own low-speed check averages over a window, so a burst followed by silence
// would be noticed late.
int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* e = static_cast<Easy*>(user);
    if (e->transfer->cancelled.load(std::memory_order_relaxed)) return 1;
    curl_off_t length = -1;
    if (curl_easy_getinfo(e->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
        length = -1;
    auto upload = static_cast<int64_t>(e->transfer->request.body.size());
    int64_t announced = length >= 0 ? static_cast<int64_t>(length) + upload : -1;
    auto verdict = e->watch->Check(TransferWatch::Clock::now(),
                                   static_cast<int64_t>(dlnow + ulnow), announced);
    return verdict == TransferWatch::Verdict::Ok ? 0 : 1;
}

// The headers of one answer are complete: note the announced length and decide where a
// streamed body goes. False ends the transfer (restart or sinkError say why).
bool EndOfHeaders(Easy* e) {
    long status = 0;
    curl_easy_getinfo(e->handle, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(e->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
        length = -1;
    Transfer& t = *e->transfer;
    const uint64_t cap = t.request.maxBodyBytes;
    const bool kept = status >= 400 || (status >= 200 && status < 300 && !e->sink);
    if (kept && cap > 0 && length > 0 && static_cast<uint64_t>(length) > cap) {
        e->tooLarge = true;  // refused before its first byte
        return false;
    }
    if (!e->sink || status < 200 || status >= 300) {
        if (e->sink && status == 416 && e->rangeSent) {
            // The kept bytes are as long as the file or longer. As long: they may be all
            // of it (a body that was whole before its owner could store it), and their
            // digest decides. Longer (or no usable total): they are not of it.
            auto range = ParseContentRange(HeaderValue(t.response.headers, "Content-Range"));
            if (range && !range->satisfied && range->total == e->sink->resumeOffset())
                e->keptWhole = true;
            else
                e->restart = true;
            return false;
        }
        if (status >= 200) {
            t.bytesDone.store(0);
            t.bytesExpected.store(length >= 0 ? static_cast<int64_t>(length) : -1);
        }
        return true;
    }
    auto start = e->sink->Begin(status, t.response.headers, length, &e->sinkError);
    if (start == detail::BodyFileSink::Start::Restart) {
        if (e->sinkError.empty()) e->restart = true;
        return false;
    }
    e->streaming = true;
    e->bodyStart = e->sink->length();
    t.response.resumedFrom = e->bodyStart;
    t.bytesDone.store(static_cast<int64_t>(e->bodyStart));
    t.bytesExpected.store(length >= 0 ? static_cast<int64_t>(e->bodyStart) + length : -1);
    return true;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* e = static_cast<Easy*>(user);
    size_t n = size * count;
    e->watch->Touch(TransferWatch::Clock::now());
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
        // A new response (after a redirect or an interim answer) starts afresh.
        e->statusLine = Trim(line);
        e->reserved = false;
        e->AbandonDigest();  // before the bytes it may be reading are overwritten
        e->transfer->response.body.clear();
        e->transfer->response.headers.clear();
        e->streaming = false;
        if (e->transfer->request.digestBody) e->md5.emplace();
    } else if (line == "\r\n" || line == "\n") {
        if (!EndOfHeaders(e)) return 0;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        e->transfer->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                                   Trim(value));
    }
    return n;
}

// Consults the request's certificate handler with the leaf certificate and the verdict
// of the standard check (chain, validity and, set up below, the host name).
int OnVerify(int preverifyOk, X509_STORE_CTX* store) {
    if (X509_STORE_CTX_get_error_depth(store) != 0) return preverifyOk;
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* e = ssl ? static_cast<Easy*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SslCtxIndex()))
                  : nullptr;
    // None: the request that made this connection has ended; a request with a handler
    // always makes its own, so whoever rides this one asked for the standard check only.
    if (!e || !e->transfer->request.certificateHandler) return preverifyOk;
    if (!e->handlerConsulted) {
        e->handlerConsulted = true;
        std::vector<uint8_t> der;
        if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
            int len = i2d_X509(cert, nullptr);
            if (len > 0) {
                der.resize(static_cast<size_t>(len));
                unsigned char* p = der.data();
                i2d_X509(cert, &p);
            }
        }
        detail::StandardVerdictScope scope(preverifyOk == 1);
        try {
            e->handlerVerdict = e->transfer->request.certificateHandler->ValidateCertificate(der);
        } catch (...) {
            e->handlerVerdict = false;
        }
    }
    return (preverifyOk == 1 && e->handlerVerdict) ? 1 : 0;
}

CURLcode OnSslCtx(CURL* handle, void* sslctx, void* user) {
    auto* e = static_cast<Easy*>(user);
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    // libcurl makes a context per connection; several for one request on redirects.
    if (SSL_CTX_up_ref(ctx) != 1) return CURLE_OUT_OF_MEMORY;
    e->handlerContexts.push_back(ctx);
    SSL_CTX_set_ex_data(ctx, SslCtxIndex(), e);
    // Put the host name check into the chain check, so the handler is told the whole
    // standard verdict (libcurl checks the name again after the handshake).
    char* url = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
    std::string host;
    if (CURLU* u = curl_url()) {
        char* h = nullptr;
        if (url && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
            host = h;
            curl_free(h);
        }
        curl_url_cleanup(u);
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    e->handlerConsulted = false;
    e->handlerVerdict = true;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, OnVerify);
    return CURLE_OK;
}

Result Classify(CURLcode code) {
    switch (code) {
        case CURLE_WRITE_ERROR:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_FILESIZE_EXCEEDED:
            return Result::DataProcessingError;
        default:
            return Result::ConnectionError;
    }
}

}  // namespace

// One worker thread and its multi handle (and with it its own connection pool: libcurl
// does not support sharing connections between threads).
struct Worker {
    std::mutex mutex;
    std::vector<std::shared_ptr<Transfer>> toStart;
    std::vector<std::shared_ptr<Transfer>> toCancel;
    bool stop = false;

    CURLM* multi = nullptr;
    detail::BodyDigester* digester = nullptr;
    std::atomic<uint64_t>* connects = nullptr;
    // Transfers given to this worker and not yet ended (any thread reads it to choose).
    std::atomic<int> load{0};
    std::unordered_map<Transfer*, std::unique_ptr<Easy>> active;  // worker thread only
    std::thread thread;

    void Run();
    // `allowResume` false: a kept partial body file is dropped and the whole body asked for.
    void Begin(std::shared_ptr<Transfer> t, bool allowResume = true);
    void FinishStreamed(std::unique_ptr<Easy> e);
    // The kept bytes are the whole body: their digest completes the transfer.
    void FinishKept(std::unique_ptr<Easy> e);
    void Finish(CURL* handle, CURLcode code);
    void Fail(const std::shared_ptr<Transfer>& t, Result r, std::string error) {
        t->response.result = r;
        t->response.error = std::move(error);
        load.fetch_sub(1);
        t->Complete();
    }
};

struct CurlTransport::Impl {
    // Declared before the workers so that it outlives every transfer it follows.
    detail::BodyDigester digester;
    std::atomic<uint64_t> connects{0};
    std::vector<std::unique_ptr<Worker>> workers;
};

unsigned CurlTransport::DefaultWorkers() {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp(cores / 2, 1u, 4u);
}

CurlTransport::CurlTransport(unsigned workers) : impl_(std::make_unique<Impl>()) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (workers == 0) workers = DefaultWorkers();
    for (unsigned i = 0; i < workers; ++i) {
        auto w = std::make_unique<Worker>();
        w->multi = curl_multi_init();
        // Requests to one host share a connection where the server speaks HTTP/2.
        curl_multi_setopt(w->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(w->multi, CURLMOPT_MAX_CONCURRENT_STREAMS, kStreamsPerConnection);
        w->digester = &impl_->digester;
        w->connects = &impl_->connects;
        impl_->workers.push_back(std::move(w));
    }
    for (auto& w : impl_->workers) w->thread = std::thread([w = w.get()] { w->Run(); });
}

CurlTransport::~CurlTransport() {
    for (auto& w : impl_->workers) {
        {
            std::lock_guard lock(w->mutex);
            w->stop = true;
        }
        curl_multi_wakeup(w->multi);
    }
    for (auto& w : impl_->workers) {
        w->thread.join();
        for (auto& [t, e] : w->active) curl_multi_remove_handle(w->multi, e->handle);
        w->active.clear();
        curl_multi_cleanup(w->multi);
    }
}

void CurlTransport::Start(std::shared_ptr<Transfer> transfer) {
    // The least busy worker; the first among equals, so requests made one after another
    // go to one worker and reuse its keep-alive connection.
    Worker* w = impl_->workers.front().get();
    for (auto& candidate : impl_->workers)
        if (candidate->load.load() < w->load.load()) w = candidate.get();
    w->load.fetch_add(1);
    {
        std::lock_guard lock(w->mutex);
        w->toStart.push_back(std::move(transfer));
    }
    curl_multi_wakeup(w->multi);
}

void CurlTransport::Cancel(const std::shared_ptr<Transfer>& transfer) {
    transfer->cancelled.store(true);
    // Whichever worker has it drops it; the others find nothing.
    for (auto& w : impl_->workers) {
        {
            std::lock_guard lock(w->mutex);
            w->toCancel.push_back(transfer);
        }
        curl_multi_wakeup(w->multi);
    }
}

uint64_t CurlTransport::connectionsOpened() const {
    return impl_->connects.load();
}

void Worker::Run() {
    for (;;) {
        std::vector<std::shared_ptr<Transfer>> starts, cancels;
        {
            std::lock_guard lock(mutex);
            if (stop) return;
            starts.swap(toStart);
            cancels.swap(toCancel);
        }
        for (auto& t : starts) Begin(std::move(t));
        for (auto& t : cancels) {
            auto it = active.find(t.get());
            if (it == active.end()) continue;
            curl_multi_remove_handle(multi, it->second->handle);
            active.erase(it);
            load.fetch_sub(1);
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE) Finish(msg->easy_handle, msg->data.result);
        }
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
}

void Worker::Begin(std::shared_ptr<Transfer> t, bool allowResume) {
    if (t->cancelled.load()) {
        load.fetch_sub(1);
        return;
    }
    const TransferRequest& req = t->request;
    auto e = std::make_unique<Easy>();
    e->transfer = t;
    e->watch.emplace(req.settings, TransferWatch::Clock::now());
    if (req.digestBody) e->md5.emplace();
    e->digester = digester;
    e->handle = curl_easy_init();
    if (!e->handle) return Fail(t, Result::ConnectionError, "Cannot create a transfer");
    CURL* h = e->handle;
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PRIVATE, e.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, e->errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A request that is on https stays on it: a redirect to http (a man in the middle's
    // way to strip TLS) is refused, and so is a long chain of them.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, StartsHttps(req.url) ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, req.settings.connectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, req.settings.stallSeconds);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    // HTTP/2 where TLS offers it (ALPN), HTTP/1.1 otherwise. A request to a host whose
    // first connection is still being made waits for it, to ride it if it multiplexes,
    // rather than open one more (a handshake and a slow start each over a long round
    // trip). Plain http is HTTP/1.1: nothing to wait for.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (StartsHttps(req.url)) curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "StartupShell/1");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, e.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, e.get());
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, e.get());

    if (req.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    } else if (req.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET") {
        return Fail(t, Result::ConnectionError, "Unsupported method " + req.method);
    }
    for (const auto& [name, value] : req.headers) {
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        e->headers = curl_slist_append(e->headers, line.c_str());
    }
    if (req.bodyFile) {
        e->sink = std::make_unique<detail::BodyFileSink>(*req.bodyFile, req.settings.storageReserveBytes);
        std::string error;
        if (!e->sink->Open(&error)) {
            t->response.storageError = error;
            return Fail(t, Result::DataProcessingError, error);
        }
        if (!allowResume) e->sink->DropResume();
        if (e->sink->WholeOnDisk()) {
            // All of the body is on disk already: nothing is asked for.
            load.fetch_sub(1);
            return FinishKept(std::move(e));
        }
        if (e->sink->resumeOffset() > 0) {
            // Only the rest; If-Range makes a server whose file changed send all of it.
            std::string range = "Range: bytes=" + std::to_string(e->sink->resumeOffset()) + "-";
            e->headers = curl_slist_append(e->headers, range.c_str());
            if (std::string v = e->sink->ifRange(); !v.empty())
                e->headers = curl_slist_append(e->headers, ("If-Range: " + v).c_str());
            e->rangeSent = true;
        }
    }
    e->headers = curl_slist_append(e->headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, e->headers);

    if (!req.settings.caBundlePath.empty()) {
        std::ifstream in(req.settings.caBundlePath, std::ios::binary);
        std::ostringstream pem;
        if (!in || !(pem << in.rdbuf()))
            return Fail(t, Result::ConnectionError,
                        "Cannot read the CA bundle " + req.settings.caBundlePath);
        e->caBundle = pem.str();
        curl_blob blob{e->caBundle.data(), e->caBundle.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (req.certificateHandler) {
        // Its own connection and a full handshake, so the handler sees this request's
        // server certificate. A plain http connection has none to show.
        if (StartsHttps(req.url)) {
            curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        }
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, e.get());
    }
    if (curl_multi_add_handle(multi, h) != CURLM_OK)
        return Fail(t, Result::ConnectionError, "Cannot start the transfer");
    active.emplace(t.get(), std::move(e));
}

void Worker::Finish(CURL* handle, CURLcode code) {
    Easy* raw = nullptr;
    curl_easy_getinfo(handle, CURLINFO_PRIVATE, &raw);
    curl_multi_remove_handle(multi, handle);
    auto it = active.find(raw->transfer.get());
    std::unique_ptr<Easy> e = std::move(it->second);
    active.erase(it);

    long connects = 0;
    curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects);
    this->connects->fetch_add(static_cast<uint64_t>(connects));
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    TransferResponse& r = e->transfer->response;
    r.responseCode = status;
    if (e->restart && e->rangeSent && !e->transfer->cancelled.load()) {
        // The kept bytes cannot be continued: the whole body, once, from the start.
        auto transfer = e->transfer;
        e.reset();
        r = TransferResponse{};
        return Begin(std::move(transfer), false);
    }
    load.fetch_sub(1);
    if (code == CURLE_OK && status < 400 && e->streaming) return FinishStreamed(std::move(e));
    if (e->keptWhole && !e->transfer->cancelled.load()) return FinishKept(std::move(e));
    if (e->sink) e->sink->Fail(/*keep=*/true);
    if (code == CURLE_OK) {
        if (status >= 400) {
            r.result = Result::ProtocolError;
            r.error = e->statusLine.empty() ? "HTTP " + std::to_string(status) : e->statusLine;
            // HTTP/2 status lines carry no reason phrase.
            if (std::count(r.error.begin(), r.error.end(), ' ') < 2 && *ReasonPhrase(status))
                r.error = Trim(r.error) + " " + ReasonPhrase(status);
        } else {
            r.result = Result::Success;
        }
        if (e->md5) r.bodyMd5 = e->md5->Final();
        if (e->digestJob) {
            // The digest thread completes the transfer once it has hashed the whole body,
            // so the digest is there when the request is seen done.
            auto job = std::move(e->digestJob);
            auto transfer = e->transfer;
            e.reset();
            digester->FinishThen(*job, [transfer](const plat::engine::Md5Digest& digest) {
                transfer->response.bodyMd5 = digest;
                if (!transfer->cancelled.load()) transfer->Complete();
            });
            return;
        }
    } else {
        r.result = Classify(code);
        if (e->tooLarge) {
            r.result = Result::DataProcessingError;
            r.error = TooLargeError(e->transfer->request.maxBodyBytes);
            r.bodyTooLarge = true;
            r.body.clear();
        } else if (e->outOfMemory) {
            r.error = "Out of memory while storing the response";
        } else if (!e->sinkError.empty()) {
            r.result = Result::DataProcessingError;
            r.error = r.storageError = e->sinkError;
        } else if (e->restart) {
            r.result = Result::DataProcessingError;
            r.error = "The server answered with a part of the file that was not asked for";
        } else if (e->watch->verdict() != TransferWatch::Verdict::Ok) {
            r.error = e->watch->Describe();
        } else if (e->transfer->request.certificateHandler && e->handlerConsulted &&
                   !e->handlerVerdict) {
            r.error = "Certificate refused by the certificate handler";
        } else if (code == CURLE_TOO_MANY_REDIRECTS) {
            r.error = "More than " + std::to_string(kMaxRedirects) + " redirects";
        } else if (code == CURLE_UNSUPPORTED_PROTOCOL && StartsHttps(e->transfer->request.url)) {
            // The headers kept are those of the redirect that was not followed.
            std::string next = HeaderValue(r.headers, "Location");
            r.error = "Redirect from https to " + (next.empty() ? "another scheme" : next) +
                      " refused: a request on https never leaves it";
        } else {
            std::string what = curl_easy_strerror(code);
            std::string detail = Trim(e->errbuf);
            r.error = detail.empty() || detail == what ? what : what + ": " + detail;
        }
    }
    auto transfer = e->transfer;
    e.reset();
    if (!transfer->cancelled.load()) transfer->Complete();
}

void Worker::FinishKept(std::unique_ptr<Easy> e) {
    e->sink->KeepAsWhole();
    TransferResponse& r = e->transfer->response;
    r.resumedFrom = e->sink->length();
    e->transfer->bytesDone.store(static_cast<int64_t>(r.resumedFrom));
    e->transfer->bytesExpected.store(static_cast<int64_t>(r.resumedFrom));
    FinishStreamed(std::move(e));
}

void Worker::FinishStreamed(std::unique_ptr<Easy> e) {
    auto transfer = e->transfer;
    TransferResponse& r = transfer->response;
    r.result = Result::Success;
    r.bodyPath = e->sink->Seal(&r.bodyLock);
    r.bodyLength = e->sink->length();
    // The pool completes the transfer once it has hashed the whole file.
    e->sink->Finish([transfer](std::optional<plat::engine::Md5Digest> digest, std::string error) {
        if (digest) {
            transfer->response.bodyMd5 = digest;
            if (!transfer->cancelled.load() && FlushWholeBodyThenComplete(transfer)) return;
        } else {
            transfer->response.result = Result::DataProcessingError;
            transfer->response.storageError = error;
            transfer->response.error = std::move(error);
        }
        if (transfer->cancelled.load())
            transfer->response.DropBodyFile();
        else
            transfer->Complete();
    });
    e.reset();
}

}  // namespace plat::http
