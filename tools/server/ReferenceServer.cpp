/*
 * Serves an update route and static content over HTTP or HTTPS, with optional admin routes on a
 * second server bound to loopback. The constructor checks the configuration, loads keys and
 * registers routes; Bind must come next, because ContentBase needs the port it stores, and then
 * Run serves. A POST to the update route is checked by auth_ and answered with the URL of the
 * current release, which PinCurrentRelease ties to resolved folders. GET requests under that URL
 * go through MountsFor, which finds those folders again, and are answered from a memory mapping.
 * Handlers share atomic counters, pathCounts_ under statsMutex_, pins_ under pinsMutex_, and
 * faults_, whose injected faults alter answers.
 */
#include "ReferenceServer.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "Crypto.h"

namespace refserver {
namespace {

constexpr const char* kUpdateRoute = "/u3dupdate";
// Mounts with this prefix are the ones that get pinned. kPinMark must begin with it, because
// MountsFor replaces the mark and id by this prefix, and ContentBase spells the same "/res" out
// for the URLs it builds.
constexpr const char* kContentPrefix = "/res";
// "/res/!<id>/<path>": a pinned release. "!" is no character of a bundle name.
constexpr const char* kPinMark = "/res/!";
// Upper bound for one write of the content provider in HandleStatic, 1 MiB.
constexpr size_t kChunk = 1 << 20;

// A positive setting wins. Otherwise the pool gets two threads per hardware thread but at least
// 16: 12 hardware threads give 24, 4 give 16, and hardware_concurrency() returning 0 (unknown)
// also gives 16.
size_t PoolSize(int configured) {
    if (configured > 0) return static_cast<size_t>(configured);
    unsigned hw = std::thread::hardware_concurrency();
    return std::max<size_t>(16, hw * 2);
}

// A read-only mapping of a served file, released with the response.
struct MappedFile {
    int fd = -1;
    void* data = nullptr;
    size_t size = 0;
    struct timespec mtime {};
    // The field defaults make this correct for a half-opened file too: OpenMapped may return early
    // with no mapping, or with MAP_FAILED in data, and the descriptor is still closed.
    ~MappedFile() {
        if (data && data != MAP_FAILED) munmap(data, size);
        if (fd >= 0) close(fd);
    }
    const char* bytes() const { return static_cast<const char*>(data); }
};

// Returns null when the path cannot be opened, is not a regular file or cannot be mapped;
// HandleStatic then tries the next mount. The size and time come from fstat on the open
// descriptor, so they describe the file that is mapped even if the path is replaced meanwhile.
std::shared_ptr<MappedFile> OpenMapped(const std::string& path) {
    auto f = std::make_shared<MappedFile>();
    f->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f->fd < 0) return nullptr;
    struct stat st {};
    if (fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    f->size = static_cast<size_t>(st.st_size);
    f->mtime = st.st_mtim;
    // mmap refuses a length of zero, so an empty file is a valid result whose data stays null.
    // Callers have to test bytes() or size before reading.
    if (f->size > 0) {
        f->data = mmap(nullptr, f->size, PROT_READ, MAP_PRIVATE, f->fd, 0);
        if (f->data == MAP_FAILED) return nullptr;
    }
    return f;
}

// Relative, no "..", "." or empty segment, no backslash, no NUL.
bool SafeRelative(const std::string& rel) {
    if (rel.empty() || rel[0] == '/') return false;
    if (rel.find('\\') != std::string::npos || rel.find('\0') != std::string::npos) return false;
    size_t start = 0;
    while (true) {
        size_t slash = rel.find('/', start);
        // For the last segment slash is npos, and the huge count that results is cut by substr to
        // the rest of the string. An empty segment covers both "a//b" and a trailing slash as in
        // "a/".
        std::string seg = rel.substr(start, slash - start);
        if (seg.empty() || seg == "." || seg == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// The extension is whatever follows the last dot of the full path, compared case-sensitively. In
// "v1.2/readme" it is ".2/readme", which matches nothing and falls to the binary type.
const char* ContentType(const std::string& path) {
    auto dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? "" : path.substr(dot);
    if (ext == ".txt") return "text/plain; charset=utf-8";
    if (ext == ".json") return "application/json";
    if (ext == ".html") return "text/html; charset=utf-8";
    return "application/octet-stream";
}

// Needed because httplib treats a route pattern as a regular expression. In the replacement "$&"
// stands for the matched character, so "/a.b" becomes "/a\.b" and its dot matches only a dot.
std::string RegexEscape(const std::string& s) {
    static const std::regex meta(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, meta, R"(\$&)");
}

void SleepSeconds(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Counted paths beyond this many, and every path that names nothing, share one counter.
constexpr size_t kMaxCountedPaths = 4096;
constexpr const char* kOtherPaths = "(other)";

// The HTTP date form: "Thu, 24 Dec 2026 21:30:00 GMT".
std::string HttpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

void Text(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// Validators of a served file: a strong ETag from its size and modification time, and
// the modification time as an HTTP date.
std::string ETagOf(const MappedFile& f) {
    // All three parts are hexadecimal and inside the quotes that belong to the tag: 255 bytes
    // modified at second 16 and nanosecond 1 give "ff-10-1". The nanoseconds separate two versions
    // of equal size written within one second.
    char buf[64];
    std::snprintf(buf, sizeof buf, "\"%zx-%llx-%lx\"", f.size,
                  static_cast<unsigned long long>(f.mtime.tv_sec), f.mtime.tv_nsec);
    return buf;
}

std::string LastModifiedOf(const MappedFile& f) {
    char buf[64];
    struct tm tm {};
    time_t t = f.mtime.tv_sec;
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// If-None-Match: "*" or a list of entity tags, weak ones ("W/...") compared weakly.
bool MatchesETag(const std::string& header, const std::string& etag) {
    size_t at = 0;
    while (at < header.size()) {
        size_t comma = header.find(',', at);
        std::string tag = header.substr(at, comma == std::string::npos ? comma : comma - at);
        // Blanks around each tag are trimmed, and an empty element becomes an empty tag, which
        // matches nothing. The W/ mark is then dropped, so both elements of the list W/"a", "b"
        // are compared by their quoted part alone.
        size_t first = tag.find_first_not_of(" \t"), last = tag.find_last_not_of(" \t");
        tag = first == std::string::npos ? "" : tag.substr(first, last - first + 1);
        if (tag.compare(0, 2, "W/") == 0) tag = tag.substr(2);
        if (tag == "*" || tag == etag) return true;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return false;
}

// The one byte range a request asks for ("bytes=A-B", "bytes=A-", "bytes=-N"), clamped
// to the file. nullopt: no usable single range (none, several, malformed), so the whole
// file is the answer; {size, size}: a range that lies beyond the end (416).
std::optional<std::pair<size_t, size_t>> SingleRange(const std::string& header, size_t size) {
    // The result is half-open, [first, end). For a file of 100 bytes, "bytes=10-19" gives {10,
    // 20}, "bytes=90-500" gives {90, 100}, "bytes=-30" gives {70, 100}, "bytes=-500" gives {0,
    // 100} and "bytes=100-" gives {100, 100}, which the caller answers with 416.
    static const std::regex form(R"(^bytes=(\d*)-(\d*)$)");
    std::smatch m;
    if (!std::regex_match(header, m, form) || (m[1].length() == 0 && m[2].length() == 0))
        return std::nullopt;
    try {
        if (m[1].length() == 0) {  // the last N bytes
            size_t n = std::stoull(m[2].str());
            if (n == 0) return std::make_pair(size, size);
            return std::make_pair(size - std::min(n, size), size);
        }
        size_t first = std::stoull(m[1].str());
        if (m[2].length() == 0) {
            if (first >= size) return std::make_pair(size, size);
            return std::make_pair(first, size);
        }
        size_t end = std::stoull(m[2].str()) + 1;
        if (end <= first) return std::nullopt;  // "bytes=9-5": malformed, ignored
        if (first >= size) return std::make_pair(size, size);
        return std::make_pair(first, std::min(end, size));
    } catch (const std::out_of_range&) {
        // The pattern admits digits only, so the one failure left for stoull is a number too large
        // for its type. Such a header is ignored like a malformed one.
        return std::nullopt;
    }
}

}  // namespace

ReferenceServer::ReferenceServer(ServerConfig config) : config_(std::move(config)) {
    // The update route exists only with a settings file. Without one auth_, nonces_ and limiter_
    // stay empty, HandleUpdate answers 503, and HandleStats leaves out their fields. The secrets
    // must be loaded before auth_ is built from them.
    if (config_.settingsPath) {
        secrets_ = LoadSecrets(*config_.settingsPath);
        if (config_.redisUrl)
            nonces_ = std::make_shared<RedisNonceStore>(
                *config_.redisUrl, std::chrono::milliseconds(config_.redisTimeoutMs));
        else
            nonces_ = std::make_shared<MemoryNonceStore>();
        auth_.emplace(secrets_, config_.lifetimeSeconds, config_.skewSeconds, config_.checkNgister,
                      nonces_);
        // Shared with auth_, which uses it while verifying; the server keeps its own pointer so
        // that HandleStats can report its size.
        limiter_ = std::make_shared<ClaimLimiter>(config_.deviceClaims, config_.addressClaims,
                                                  config_.claimWindowSeconds);
        auth_->SetLimiter(limiter_);
    } else if (config_.redisUrl) {
        throw std::runtime_error("--redis needs --settings (only the update route uses it)");
    }
    for (const std::string& path : config_.answerKeyPaths) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream pem;
        pem << in.rdbuf();
        // Tested after the read, so it catches a file that could not be opened as well as one
        // whose stream failed. A key that was read but not accepted is reported separately below,
        // with its path added to the reason.
        if (!in) throw std::runtime_error("cannot read the answer key " + path);
        try {
            answerSigners_.push_back(std::make_unique<Ed25519Signer>(pem.str()));
        } catch (const std::runtime_error& e) {
            throw std::runtime_error("the answer key " + path + ": " + e.what());
        }
    }
    if (config_.encrypt && !config_.settingsPath)
        throw std::runtime_error("--encrypt needs --settings (the AES key comes from there)");
    if (config_.encrypt) AesGcmSealBase64(secrets_.aesKey, "");  // fails early on a bad key
    if (config_.admin && config_.adminToken.size() < 16)
        throw std::runtime_error("the admin routes need a token of at least 16 characters");
    for (const auto& f : config_.faults) faults_.Add(f);

    // The certificate and the key are required together. These two checks also guarantee that both
    // optionals hold a value when tls is filled from them.
    if (config_.keyPath && !config_.https()) throw std::runtime_error("--key needs --cert");
    if (config_.https() && !config_.keyPath) throw std::runtime_error("--cert needs --key");
    // HTTPS gets the same deadlines and connection model as plain HTTP.
    TlsFiles tls;
    if (config_.https()) tls = TlsFiles{*config_.certPath, *config_.keyPath};
    server_ = std::make_unique<GuardedServer>(config_.limits, PoolSize(config_.threads),
                                              config_.https() ? &tls : nullptr);
    server_->CountConnections(&connections_);
    if (config_.admin) adminServer_ = std::make_unique<GuardedServer>(config_.limits, 4);
    for (auto* s : {server_.get(), adminServer_.get()}) {
        // adminServer_ is null unless the admin routes are enabled.
        if (!s) continue;
        s->set_keep_alive_max_count(1000000);
        s->set_keep_alive_timeout(30);
        s->set_read_timeout(30);
        s->set_write_timeout(60);
        s->set_tcp_nodelay(true);
        // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let
        // a second server share a port that is already taken.
        s->set_socket_options([](int sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        if (!config_.quiet) {
            s->set_logger([](const httplib::Request& req, const httplib::Response& res) {
                std::fprintf(stderr, "%s %s -> %d\n", req.method.c_str(), req.path.c_str(),
                             res.status);
            });
        }
    }
    // Set on the main server only, so admin requests do not show up in the path counts.
    server_->set_post_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { AfterRouting(req, res); });
    MainRoutes(*server_);
    if (adminServer_) AdminRoutes(*adminServer_);
}

ReferenceServer::~ReferenceServer() {
    // Stop has to come before the join, since the admin thread is inside Serve until it is
    // stopped. The join cannot be left out: destroying a std::thread that is still joinable
    // terminates the process.
    Stop();
    if (adminThread_.joinable()) adminThread_.join();
}

// Port 0 asks the system for a free port. The number actually bound is stored in port_, returned
// to the caller and used by ContentBase, so URLs are right only after this call.
int ReferenceServer::Bind() {
    if (config_.port == 0) {
        errno = 0;
        port_ = server_->bind_to_any_port(config_.host);
        if (port_ <= 0)
            throw std::runtime_error("cannot bind " + config_.host + ": " +
                                     (errno ? std::strerror(errno) : "no such address"));
    } else {
        // Cleared first so that an old errno is not reported as the cause. A host name that does
        // not resolve can fail without setting errno, and the message then says "no such address".
        errno = 0;
        if (!server_->bind_to_port(config_.host, config_.port))
            throw std::runtime_error("cannot bind " + config_.host + ":" +
                                     std::to_string(config_.port) + ": " +
                                     (errno ? std::strerror(errno) : "no such address"));
        port_ = config_.port;
    }
    server_->SetListenBacklog(1024);
    if (adminServer_) {
        // Loopback only, whatever --host says: the admin routes change what others are served.
        if (config_.adminPort == 0) {
            adminPort_ = adminServer_->bind_to_any_port("127.0.0.1");
            if (adminPort_ <= 0) throw std::runtime_error("cannot bind an admin port on 127.0.0.1");
        } else {
            if (!adminServer_->bind_to_port("127.0.0.1", config_.adminPort))
                throw std::runtime_error("cannot bind admin port 127.0.0.1:" +
                                         std::to_string(config_.adminPort) + ": " +
                                         std::strerror(errno));
            adminPort_ = config_.adminPort;
        }
    }
    return port_;
}

void ReferenceServer::Run() {
    // The admin server runs on its own thread because the Serve call for the main server occupies
    // the caller's thread.
    if (adminServer_) adminThread_ = std::thread([this] { adminServer_->Serve(); });
    server_->Serve();
}

void ReferenceServer::Drain() {
    for (auto* s : {server_.get(), adminServer_.get()})
        if (s) s->Drain();
}

void ReferenceServer::Stop() {
    for (auto* s : {server_.get(), adminServer_.get()})
        if (s) s->Stop();
}

// Returns the base without a trailing slash when it is configured, because HandleUpdate appends
// either "/" or "/!<id>/". Otherwise it is built from scheme, host and bound port, for example
// ending in ":8080/res" for port 8080.
std::string ReferenceServer::ContentBase() const {
    if (config_.contentBase) {
        std::string b = *config_.contentBase;
        while (!b.empty() && b.back() == '/') b.pop_back();
        return b;
    }
    return std::string(config_.https() ? "https" : "http") + "://" + config_.host + ":" +
           std::to_string(port_) + "/res";
}

// Resolves the symbolic links of the content mounts now, so that a client which was given the URL
// keeps reading one release after the link is switched. With no link involved it returns nullopt
// and the plain URL is used.
std::optional<std::string> ReferenceServer::PinCurrentRelease() {
    namespace fs = std::filesystem;
    std::vector<Mount> resolved;
    bool linked = false;
    for (const auto& m : config_.mounts) {
        if (m.prefix != kContentPrefix) continue;
        // The link is the served folder or the release folder above its content/.
        const fs::path dir = fs::absolute(m.dir).lexically_normal();
        std::error_code ec;
        const bool link = fs::is_symlink(dir, ec) || fs::is_symlink(dir.parent_path(), ec);
        fs::path canonical = link ? fs::canonical(dir, ec) : dir;
        if (ec) canonical = dir;
        linked = linked || link;
        // Content mounts without a link are kept in the list too, in their configured order, so a
        // pinned request searches the same sequence of folders as a plain one.
        resolved.push_back(Mount{m.prefix, canonical.string()});
    }
    if (!linked) return std::nullopt;
    // The id names the folders, so the same release keeps its id (also after a restart).
    uint64_t hash = 1469598103934665603ull;  // FNV-1a 64
    // The newline after each folder marks where it ends; without it the lists "ab", "c" and "a",
    // "bc" would hash alike.
    for (const auto& m : resolved)
        for (unsigned char c : m.dir + '\n') hash = (hash ^ c) * 1099511628211ull;
    // Sixteen hexadecimal digits and the terminating NUL.
    char id[17];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(hash));
    std::lock_guard lock(pinsMutex_);
    // An id that is already known keeps its entry. MountsFor hands out pointers into pins_ that
    // are used after the lock is released, so existing entries must not be erased or have their
    // vectors changed while requests run.
    pins_.try_emplace(id, std::move(resolved));
    return std::string(id);
}

// Chooses the folders for a request and rewrites a pinned path to its plain form:
// "/res/!<id>/a/b.txt" becomes "/res/a/b.txt", so the prefix matching in the callers works for
// both. Null means the id is unknown and is not the current release.
const std::vector<Mount>* ReferenceServer::MountsFor(std::string& path) {
    const std::string mark = kPinMark;
    if (path.compare(0, mark.size(), mark) != 0) return &config_.mounts;
    size_t slash = path.find('/', mark.size());
    std::string id = path.substr(mark.size(), slash - mark.size());
    path = std::string(kContentPrefix) + (slash == std::string::npos ? "" : path.substr(slash));
    std::unique_lock lock(pinsMutex_);
    auto it = pins_.find(id);
    if (it == pins_.end()) {
        // Pinned before a restart: known again when it is still the current release.
        lock.unlock();
        // PinCurrentRelease takes pinsMutex_ itself, hence the unlock before it. A nullopt result
        // also compares unequal to the id. When the ids match, the entry has just been added, so
        // the second lookup finds it.
        if (PinCurrentRelease() != id) return nullptr;
        lock.lock();
        it = pins_.find(id);
    }
    return &it->second;
}

void ReferenceServer::Count(const std::string&) {
    requests_.fetch_add(1);  // the per-path counter is kept after routing (AfterRouting)
}

// Takes the path by value because MountsFor rewrites it; the rewritten path is what gets returned
// as the key.
std::string ReferenceServer::CounterKey(std::string path) {
    // Only paths that name something are counted on their own, so a client cannot grow
    // the table with made-up paths. A pinned release's files count as their plain paths.
    if (path == kUpdateRoute || (!config_.testPrefix.empty() &&
                                 path == config_.testPrefix + kUpdateRoute))
        return path;
    const auto* mounts = MountsFor(path);
    if (!mounts) return kOtherPaths;
    for (const auto& m : *mounts) {
        // A prefix matches only as a whole segment with something after it. For "/res", the path
        // "/res/a" passes, "/resx/a" fails on the character after the prefix, and "/res/" fails on
        // its length.
        if (path.size() <= m.prefix.size() + 1 || path.compare(0, m.prefix.size(), m.prefix) != 0 ||
            path[m.prefix.size()] != '/')
            continue;
        std::string rel = path.substr(m.prefix.size() + 1);
        struct stat st {};
        if (SafeRelative(rel) && stat((m.dir + "/" + rel).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return path;
    }
    return kOtherPaths;
}

void ReferenceServer::AfterRouting(const httplib::Request& req, httplib::Response& res) {
    // HandleUpdate sets Date itself on a refusal, from the same time it puts in the body and the
    // signature, so a header already present is kept.
    if (!res.has_header("Date")) res.set_header("Date", HttpDate(std::time(nullptr)));
    // Computed before statsMutex_ is taken, because it touches the file system and may lock
    // pinsMutex_.
    std::string key = CounterKey(req.path);
    std::lock_guard lock(statsMutex_);
    // Once the table holds 4096 entries a new path goes to the shared counter, while known paths
    // keep their own. The shared entry may itself be added at that point, making 4097.
    if (pathCounts_.size() >= kMaxCountedPaths && !pathCounts_.count(key)) key = kOtherPaths;
    ++pathCounts_[key];
}

void ReferenceServer::AdminRoutes(httplib::Server& s) {
    // Runs before the routing of each admin request, so a route added below is covered without a
    // check of its own. Unhandled lets the request go on to its route; Handled ends it with the
    // 401.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        std::string auth = req.get_header_value("Authorization");
        const std::string bearer = "Bearer ";
        if (auth.compare(0, bearer.size(), bearer) == 0 &&
            SafeEquals(auth.substr(bearer.size()), config_.adminToken))
            return httplib::Server::HandlerResponse::Unhandled;
        Text(res, 401, "admin token missing or wrong");
        res.set_header("WWW-Authenticate", "Bearer");
        return httplib::Server::HandlerResponse::Handled;
    });
    s.Get("/admin/stats",
          [this](const httplib::Request&, httplib::Response& res) { HandleStats(res); });
    s.Post("/admin/fault", [this](const httplib::Request& req, httplib::Response& res) {
        try {
            faults_.Add(ParseFaultJson(req.body));
        } catch (const std::exception& e) {
            Text(res, 400, e.what());
            return;
        }
        res.set_content(nlohmann::json{{"faults", faults_.Size()}}.dump(), "application/json");
    });
    auto clear = [this](const httplib::Request&, httplib::Response& res) {
        faults_.Clear();
        res.set_content(R"({"faults":0})", "application/json");
    };
    s.Post("/admin/clear", clear);
    s.Delete("/admin/fault", clear);
    s.Post("/admin/reset", [this](const httplib::Request&, httplib::Response& res) {
        // Clears the request counters and the path table. The store failures, the connection count
        // and the configured faults keep their values.
        requests_ = 0;
        refused_ = 0;
        accepted_ = 0;
        repeats_ = 0;
        limited_ = 0;
        unproxied_ = 0;
        {
            std::lock_guard lock(statsMutex_);
            pathCounts_.clear();
        }
        res.set_content("{}", "application/json");
    });
}

// The result goes to Verify as the address of the client. Without a proxy secret X-Real-IP is
// ignored, because a client connecting directly could write anything there.
std::string ReferenceServer::ClientAddress(const httplib::Request& req) const {
    // Behind nginx every peer is nginx: the client is what it says, and only a request
    // that proved it came through nginx can say so.
    if (!config_.proxySecret.empty() && req.has_header("X-Real-IP"))
        return req.get_header_value("X-Real-IP");
    return req.remote_addr;
}

void ReferenceServer::MainRoutes(httplib::Server& s) {
    if (!config_.proxySecret.empty()) {
        // Reachable only through the proxy that holds the shared secret.
        s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (SafeEquals(req.get_header_value("X-Proxy-Secret"), config_.proxySecret))
                return httplib::Server::HandlerResponse::Unhandled;
            unproxied_.fetch_add(1);
            Text(res, 403, "forbidden");
            return httplib::Server::HandlerResponse::Handled;
        });
    }
    auto update = [this](const httplib::Request& req, httplib::Response& res) {
        HandleUpdate(req, res);
    };
    // The same handler serves the plain route and the one under the test prefix. The prefix is
    // escaped because it is configured text, not a pattern.
    s.Post(kUpdateRoute, update);
    if (!config_.testPrefix.empty()) s.Post(RegexEscape(config_.testPrefix) + kUpdateRoute, update);
    s.Get(R"(/.*)",
          [this](const httplib::Request& req, httplib::Response& res) { HandleStatic(req, res); });
}

void ReferenceServer::HandleStats(httplib::Response& res) {
    nlohmann::ordered_json j;
    j["requests"] = requests_.load();
    j["connections"] = connections_.load();
    j["accepted"] = accepted_.load();
    j["refused"] = refused_.load();
    j["repeats"] = repeats_.load();
    j["limited"] = limited_.load();
    j["unproxied"] = unproxied_.load();
    if (limiter_) j["limiter_entries"] = limiter_->Size();
    j["store_failures"] = storeFailures_.load();
    // The used nonces held now (on the update route's store): what a flood grows.
    if (nonces_) {
        // Size asks the store and may throw when it cannot be reached. The field is then null and
        // the other figures are still delivered.
        try {
            j["nonces"] = nonces_->Size();
        } catch (const std::exception&) {
            j["nonces"] = nullptr;
        }
    }
    j["faults"] = faults_.Size();
    nlohmann::ordered_json paths = nlohmann::ordered_json::object();
    {
        std::lock_guard lock(statsMutex_);
        for (const auto& [p, n] : pathCounts_) paths[p] = n;
    }
    j["paths"] = paths;
    res.set_content(j.dump(), "application/json");
}

void ReferenceServer::StoreFailed(bool full, const char* what) {
    storeFailures_.fetch_add(1);
    // An outage fails every query: one line a second says so without flooding the log.
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    // Each kind of failure has its own timestamp, so a full store is logged even in a second in
    // which an unreachable one already was.
    std::atomic<int64_t>& last = full ? lastFullLog_ : lastStoreLog_;
    int64_t before = last.load();
    // If two threads both read 99 while the time is 100, only one exchange succeeds and that
    // thread logs; the other returns. The failure was counted above in either case.
    if (before == now || !last.compare_exchange_strong(before, now)) return;
    if (full)
        std::fprintf(stderr,
                     "ALARM: nonce store full, update queries refused until it has room: %s\n",
                     what);
    else
        std::fprintf(stderr, "update queries not checked (answered 503): nonce store: %s\n",
                     what);
}

void ReferenceServer::HandleUpdate(const httplib::Request& req, httplib::Response& res) {
    Count(req.path);
    // Taken before anything is verified, so an injected fault also works when no settings are
    // loaded. Stall delays and then continues with the normal answer; the kinds that only shape
    // file content fall through without effect.
    if (auto fault = faults_.Take(req.path)) {
        switch (fault->kind) {
            case FaultKind::Status:
                Text(res, fault->status, "injected fault");
                return;
            case FaultKind::NotFound:
                Text(res, 404, "not found");
                return;
            case FaultKind::Corrupt:
                res.set_content("{\"code\":0,\"ecp\":0,\"url\":", "application/json");
                return;
            case FaultKind::Stall:
                faults_.Stall(*fault);
                break;
            case FaultKind::Throttle:
            case FaultKind::Drop:
            case FaultKind::NoRange:
            case FaultKind::NoIfRange:
                break;
            case FaultKind::Redirect:
                res.set_redirect(fault->location, 302);
                return;
        }
    }
    if (!auth_) {
        Text(res, 503, "update route disabled: start the server with --settings");
        return;
    }
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    Verdict verdict;
    // NonceStoreFull derives from std::runtime_error, so its handler must stay ahead of the
    // general one or a full store would be logged as an ordinary failure. Both answer 503, as the
    // query could not be checked.
    try {
        // Verify is given the plain route rather than req.path, so a query sent under the test
        // prefix is checked as if it had gone to the plain route.
        verdict = auth_->Verify(req.params, kUpdateRoute, now, ClientAddress(req));
    } catch (const NonceStoreFull& e) {
        StoreFailed(true, e.what());
        Text(res, 503, "update service unavailable");
        res.set_header("Retry-After", "1");
        return;
    } catch (const std::exception& e) {
        StoreFailed(false, e.what());
        Text(res, 503, "update service unavailable");
        res.set_header("Retry-After", "1");
        return;
    }
    if (verdict.kind == Verdict::Limited) {
        // No line per query: a flood would flood the log too. The stats count them.
        limited_.fetch_add(1);
        res.status = 429;
        res.set_header("Retry-After", std::to_string(verdict.retryAfter));
        res.set_content(R"({"code":429,"reason":"busy"})", "application/json");
        SignAnswer(req, res, now);
        return;
    }
    if (verdict.kind != Verdict::Accepted) {
        refused_.fetch_add(1);
        // One reason on the wire; what exactly failed is for the server's log. A client
        // whose clock is off is told so, with the time to correct it from.
        std::fprintf(stderr, "refused %s from %s: %s\n", req.path.c_str(), req.remote_addr.c_str(),
                     verdict.detail.c_str());
        nlohmann::ordered_json body;
        body["code"] = 403;
        if (verdict.kind == Verdict::Clock) {
            body["reason"] = "clock";
            body["server_time"] = now;
        } else {
            body["reason"] = "refused";
        }
        res.status = 403;
        res.set_header("Date", HttpDate(now));
        res.set_content(body.dump(), "application/json");
        SignAnswer(req, res, now);
        return;
    }
    // A retry of a request already answered gets the same answer; the launch counts once.
    (verdict.repeat ? repeats_ : accepted_).fetch_add(1);
    nlohmann::ordered_json payload;
    payload["status"] = "ok";
    // The pin is taken while answering, so the URL names the release that is current now. If no
    // link is involved the URL is just the base with a slash.
    const auto pin = PinCurrentRelease();
    payload["url"] = ContentBase() + (pin ? "/!" + *pin : "") + "/";
    nlohmann::ordered_json body;
    body["code"] = 0;
    // With encryption the status and URL appear only inside the sealed data, and omitData has no
    // effect. Without it they stand at the top level and, unless omitData is set, once more under
    // "data".
    if (config_.encrypt) {
        nlohmann::ordered_json wrapped;
        wrapped["data"] = payload;
        body["ecp"] = 1;
        body["data"] = AesGcmSealBase64(secrets_.aesKey, wrapped.dump());
    } else {
        body["ecp"] = 0;
        body["status"] = payload["status"];
        body["url"] = payload["url"];
        if (!config_.omitData) body["data"] = payload;
    }
    res.set_content(body.dump(), "application/json");
    SignAnswer(req, res, now);
}

// Call it after set_content, because it signs res.body as it stands; a later change to the body
// would make the signature wrong. The time passed in must be the one used in the body.
void ReferenceServer::SignAnswer(const httplib::Request& req, httplib::Response& res,
                                 int64_t now) const {
    if (answerSigners_.empty()) return;
    // The client checks it against the nonce it sent, so the answer cannot be one made for
    // another query, and the body and time cannot be changed on the way.
    const std::string message = AnswerMessage(req.get_param_value("nonce_str"), now, res.body);
    // One signature per key follows the time, as in "t=100; sig=A; sig=B". The time written here
    // is the one inside the signed message, so the receiver can rebuild that message.
    std::string header = "t=" + std::to_string(now);
    for (const auto& signer : answerSigners_) header += "; sig=" + Base64Encode(signer->Sign(message));
    res.set_header(kAnswerSignatureHeader, header);
}

void ReferenceServer::HandleStatic(const httplib::Request& req, httplib::Response& res) {
    Count(req.path);
    // Ranges are answered below, not by the library, which would also cut error texts
    // and answers a range past the end with a bogus length.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::string path = req.path;
    const auto* mounts = MountsFor(path);
    if (!mounts) return Text(res, 404, "release no longer served");
    // Uses the path as rewritten by MountsFor, so a fault set for a plain content path also
    // applies when the file is requested through a pinned release.
    std::optional<Fault> fault = faults_.Take(path);
    if (fault) {
        if (fault->kind == FaultKind::Status) {
            if (fault->seconds > 0)
                res.set_header("Retry-After",
                               std::to_string(static_cast<long long>(fault->seconds)));
            return Text(res, fault->status, "injected fault");
        }
        if (fault->kind == FaultKind::NotFound) return Text(res, 404, "not found");
        if (fault->kind == FaultKind::Redirect) return res.set_redirect(fault->location, 302);
        // A stall without an offset happens here, before any header is sent, and is then used up.
        // One that reaches the content provider therefore has a value in `after`, which is
        // dereferenced there unchecked.
        if (fault->kind == FaultKind::Stall && !fault->after) {
            faults_.Stall(*fault);
            fault.reset();
        }
    }
    std::shared_ptr<MappedFile> file;
    std::string full;
    for (const auto& m : *mounts) {
        if (path.size() <= m.prefix.size() + 1 || path.compare(0, m.prefix.size(), m.prefix) != 0 ||
            path[m.prefix.size()] != '/')
            continue;
        std::string rel = path.substr(m.prefix.size() + 1);
        // An invalid path ends the search at once with 400, while a file missing from one mount
        // lets the next matching mount supply it. The first mount that has the file wins.
        if (!SafeRelative(rel)) return Text(res, 400, "bad path");
        full = m.dir + "/" + rel;
        file = OpenMapped(full);
        if (file) break;
    }
    if (!file) return Text(res, 404, "not found");
    const char* type = ContentType(full);
    const std::string etag = ETagOf(*file), lastModified = LastModifiedOf(*file);
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("ETag", etag);
    res.set_header("Last-Modified", lastModified);
    // A client that kept this version of the file (a server list fetched at the last
    // launch) is told so without the body.
    if (req.has_header("If-None-Match") && MatchesETag(req.get_header_value("If-None-Match"), etag)) {
        // Decided before Range is looked at, so a client whose copy is current gets 304 even if it
        // asked for a part.
        res.status = 304;
        return;
    }

    // One satisfiable range gives 206, one past the end 416, and a range whose If-Range
    // names another version of the file the whole file (200).
    size_t from = 0, to = file->size;
    std::optional<std::pair<size_t, size_t>> range;
    if (req.has_header("Range")) {
        // A missing If-Range reads as an empty string and lets the range through. The NoIfRange
        // fault honours the range even for another version, and NoRange sends the whole file
        // despite the header.
        std::string ifRange = req.get_header_value("If-Range");
        bool sameVersion = ifRange.empty() || ifRange == etag || ifRange == lastModified ||
                           (fault && fault->kind == FaultKind::NoIfRange);
        if (sameVersion && !(fault && fault->kind == FaultKind::NoRange))
            range = SingleRange(req.get_header_value("Range"), file->size);
    }
    // Covers the {size, size} result of SingleRange. For an empty file any range that parses ends
    // up here, since its start is 0 and so is the size.
    if (range && range->first >= file->size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(file->size));
        res.set_content("", type);
        return;
    }
    if (range) {
        // `to` is exclusive while the header wants the last byte: {10, 20} of a 100-byte file is
        // sent as "bytes 10-19/100".
        std::tie(from, to) = *range;
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(to - 1) + "/" +
                                            std::to_string(file->size));
    }

    if (fault && fault->kind == FaultKind::Corrupt) {
        std::string bytes(file->bytes() ? file->bytes() + from : "", to - from);
        if (bytes.empty()) bytes = "\x01";
        // Flips bits in the first, middle and last byte and leaves the length alone. At least one
        // byte differs at any length: with one byte the same position is flipped three times, and
        // with two the second is flipped back but the first stays changed.
        for (size_t i : {size_t{0}, bytes.size() / 2, bytes.size() - 1}) bytes[i] ^= 0x5A;
        res.set_content(bytes, type);
        return;
    }
    // Nothing is mapped for an empty file, so there is no address to build a content provider on.
    if (file->size == 0) {
        res.set_content("", type);
        return;
    }
    // Fault offsets count the bytes of this answer; `base` maps them into the file.
    auto stalled = std::make_shared<bool>(false);
    // Points into the mapping, so the provider below captures `file` as well, keeping the pages
    // mapped until the response is finished with it.
    const char* base = file->bytes() + from;
    res.set_content_provider(
        to - from, type,
        [file, base, size = to - from, fault, stalled, faults = &faults_](
            size_t offset, size_t length, httplib::DataSink& sink) {
            // The provider is called repeatedly with a growing offset and may write less than
            // `length`; the next call continues from there. The fault cases rely on this to end a
            // write exactly at their offset.
            size_t n = std::min(length, kChunk);
            if (fault) {
                switch (fault->kind) {
                    case FaultKind::Drop: {
                        // An answer of 1000 bytes with no offset given is cut at 500: the first
                        // call writes 500 bytes, and the next one starts at the cut and returns
                        // false, which aborts the transfer.
                        size_t cut = fault->after.value_or(size / 2);
                        if (offset >= cut) return false;
                        n = std::min(n, cut - offset);
                        break;
                    }
                    case FaultKind::Stall: {
                        // With an offset of 300 the first write stops at 300 bytes, the next call
                        // waits once and then sends on. The flag is shared through a pointer
                        // because it has to survive from one call to the next and the lambda's own
                        // copies are const.
                        size_t at = *fault->after;
                        if (offset >= at && !*stalled) {
                            *stalled = true;
                            faults->Stall(*fault);
                        } else if (offset < at) {
                            n = std::min(n, at - offset);
                        }
                        break;
                    }
                    case FaultKind::Throttle: {
                        // Sends about a twentieth of a second's worth and then sleeps for the time
                        // it should have taken: at a rate of 100000 that is 5000 bytes and 0.05
                        // seconds. The minimum of one byte keeps rates below 20 moving.
                        n = std::min(n, std::max<size_t>(1, fault->rate / 20));
                        if (!sink.write(base + offset, n)) return false;
                        SleepSeconds(static_cast<double>(n) / static_cast<double>(fault->rate));
                        return true;
                    }
                    default:
                        break;
                }
            }
            return sink.write(base + offset, n);
        });
}

}  // namespace refserver
