// The reference update + content server: the signed update route, static release
// folders, fault injection and counters for tests.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Crypto.h"
#include "FaultTable.h"
#include "ServerConfig.h"
#include "UpdateAuth.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace refserver {

class ReferenceServer {
public:
    // Throws std::runtime_error when the settings, certificate or key cannot be loaded.
    explicit ReferenceServer(ServerConfig config);
    ~ReferenceServer();

    // Binds the listening sockets; returns the main port. Throws when the port is taken.
    int Bind();
    int adminPort() const { return adminPort_; }
    // Serves until Stop() (blocks the calling thread).
    void Run();
    void Stop();
    // Stops accepting and lets the requests in flight finish; Run() returns once they
    // have (idle kept-alive connections are closed at once).
    void Drain();

private:
    void MainRoutes(httplib::Server& server);
    void AdminRoutes(httplib::Server& server);
    // After every routed request: the Date header and the per-path counter.
    void AfterRouting(const httplib::Request& req, httplib::Response& res);
    std::string CounterKey(std::string path);
    // The client's address: nginx's X-Real-IP when the proxy secret is set, else the peer.
    std::string ClientAddress(const httplib::Request& req) const;
    void HandleUpdate(const httplib::Request& req, httplib::Response& res);
    // With the answer key: the signature header over the request's nonce, `now` and the
    // body already set.
    void SignAnswer(const httplib::Request& req, httplib::Response& res, int64_t now) const;
    void HandleStatic(const httplib::Request& req, httplib::Response& res);
    void HandleStats(httplib::Response& res);
    std::string ContentBase() const;
    // A release folder reached through a symbolic link can be switched while the
    // server runs (a new link renamed over it). Each update answer then names the
    // release the link points to at that moment ("/res/!<id>/"), and those paths
    // keep serving that release, so a launch downloading across a switch gets
    // every file from one release. Nothing when no content folder is a link.
    std::optional<std::string> PinCurrentRelease();
    // The content mounts a request path names: `path` becomes the plain "/res/..."
    // path when it names a pinned release (nullptr for an unknown one).
    const std::vector<Mount>* MountsFor(std::string& path);
    // A claim that could not be recorded: at most one log line a second of each kind.
    void StoreFailed(bool full, const char* what);
    void Count(const std::string& path);

    ServerConfig config_;
    std::optional<UpdateAuth> auth_;
    std::shared_ptr<NonceStore> nonces_;
    std::shared_ptr<ClaimLimiter> limiter_;
    Secrets secrets_;
    std::vector<std::unique_ptr<Ed25519Signer>> answerSigners_;  // one per --answer-key
    FaultTable faults_;
    std::unique_ptr<GuardedServer> server_;
    std::unique_ptr<GuardedServer> adminServer_;
    std::thread adminThread_;
    int port_ = 0;
    int adminPort_ = 0;

    std::atomic<uint64_t> connections_{0};
    std::atomic<uint64_t> requests_{0};
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint64_t> accepted_{0};
    std::atomic<uint64_t> repeats_{0};
    std::atomic<uint64_t> limited_{0};
    std::atomic<uint64_t> unproxied_{0};
    std::atomic<uint64_t> storeFailures_{0};
    std::atomic<int64_t> lastStoreLog_{0};
    std::atomic<int64_t> lastFullLog_{0};
    std::mutex statsMutex_;
    std::map<std::string, uint64_t> pathCounts_;  // bounded: unknown paths share one key
    std::mutex pinsMutex_;
    // Pinned releases by id: the content mounts with their link targets at the time.
    // One entry per release published while the server runs; never erased, so the
    // vectors stay put for the requests that use them.
    std::map<std::string, std::vector<Mount>> pins_;
};

}  // namespace refserver
