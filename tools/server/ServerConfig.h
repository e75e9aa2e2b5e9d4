// Configuration of the reference server: command-line options and the shared settings file.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FaultTable.h"
#include "GuardedServer.h"

namespace refserver {

// A folder served as static files under a URL prefix ("/res" -> "/res/<relative path>").
struct Mount {
    std::string prefix;  // begins with "/", no trailing "/"
    std::string dir;
};

// Secrets shared with the client, read from the settings file at start.
struct Secrets {
    std::string signSuffix;  // shell.SignSuffix
    std::string ngisterKey;  // desktop.ngister_key
    std::string aesKey;      // desktop.aes_key
};

struct ServerConfig {
    std::string host = "127.0.0.1";
    int port = 8470;
    std::optional<std::string> settingsPath;
    std::vector<Mount> mounts;
    std::optional<std::string> contentBase;  // default: <scheme>://<host>:<port>/res
    std::string testPrefix = "/test";
    bool encrypt = false;   // answer "ecp" 1 with an enciphered "data"
    bool omitData = false;  // leave the "data" member out of plain answers
    bool checkNgister = true;
    int64_t lifetimeSeconds = 300;
    int64_t skewSeconds = 600;  // accepted clock difference, on both sides of the lifetime
    // The online keys that sign the update route's answers (more than one while clients
    // move to a new key); their text is never logged.
    std::vector<std::string> answerKeyPaths;
    std::optional<std::string> certPath;
    std::optional<std::string> keyPath;
    // The admin routes (stats, faults) are off unless asked for; then they listen on
    // their own port on 127.0.0.1 and want "Authorization: Bearer <token>".
    bool admin = false;
    int adminPort = 0;  // 0 = a free port
    std::string adminToken;
    std::optional<std::string> redisUrl;  // nonce store shared by replicas
    int redisTimeoutMs = 1000;            // a Redis reply later than this fails the claim
    ConnectionLimits limits;
    // Signed queries checked per device id and per client address in each window;
    // past either, 429 with Retry-After. 0: no limit.
    uint32_t deviceClaims = 120;
    uint32_t addressClaims = 20000;
    int64_t claimWindowSeconds = 60;
    // When set, every request must carry "X-Proxy-Secret: <it>" (nginx adds it), and the
    // client address is taken from X-Real-IP.
    std::string proxySecret;
    // Worker threads that answer whole requests (connections wait on the event thread).
    // 0: twice the hardware threads, at least 16.
    int threads = 0;
    bool quiet = false;
    std::vector<Fault> faults;

    bool https() const { return certPath.has_value(); }
};

// Reads the three secrets; throws std::runtime_error naming the file and the missing key.
Secrets LoadSecrets(const std::string& path);

// "PREFIX=DIR" -> Mount; throws std::invalid_argument with a readable reason.
Mount ParseMount(const std::string& spec);

// Normalises a URL prefix: leading "/", no trailing "/"; throws std::invalid_argument.
std::string NormalisePrefix(const std::string& prefix);

}  // namespace refserver
