// Signed version queries as raw HTTP, and the server's stats, for the update route's suites.
#pragma once
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Crypto.h"
#include "RawHttp.h"
#include "ServerConfig.h"
#include "UpdateAuth.h"
#include "platform/testing/ServerProcess.h"

namespace servertest {

// A signed version query for (device, nonce) as raw HTTP; `userId` varies the request
// without touching its nonce.
inline std::string SignedRequest(const refserver::Secrets& secrets, const std::string& device,
                                 const std::string& nonce, const std::string& userId = "",
                                 const std::string& headers = "") {
    using namespace refserver;
    int64_t et = static_cast<int64_t>(std::time(nullptr)) + 300;
    QueryParams p = {{"channel_name", "web"}, {"device_id", device}, {"platform", "android"},
                     {"user_id", userId},     {"yid", ""},           {"nonce_str", nonce},
                     {"et", std::to_string(et)}};
    p.emplace("sign", Signature(SignatureInput("/u3dupdate", "null", "web", device,
                                               std::to_string(et), nonce, secrets.signSuffix)));
    p.emplace("ngister", HmacSha256Hex(secrets.ngisterKey,
                                       NgisterMessage(ProofFieldsOf(p, "/u3dupdate"))));
    std::string query;
    for (auto [k, v] : p) {
        for (size_t at; (at = v.find('+')) != std::string::npos;) v.replace(at, 1, "%2B");
        query += (query.empty() ? "" : "&") + k + "=" + v;
    }
    return "POST /u3dupdate?" + query +
           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n" + headers +
           "\r\n";
}

// A nonce of the version-4 form, new for each call in this process.
inline std::string FreshNonce() {
    static int counter = 0;
    char tail[16];
    unsigned long long bits = (static_cast<unsigned long long>(std::time(nullptr)) << 24) ^
                              (static_cast<unsigned long long>(::getpid()) << 8) ^
                              static_cast<unsigned long long>(++counter);
    std::snprintf(tail, sizeof tail, "%012llx", bits & 0xffffffffffffULL);
    return std::string("0f8b7c2e-1a2b-4c3d-8e9f-") + tail;
}

inline nlohmann::json StatsOf(const plat::http::ServerProcess& server) {
    std::string body;
    EXPECT_EQ(server.AdminCall("GET", "/admin/stats", "", &body), 200);
    return nlohmann::json::parse(body);
}

inline int Status(int port, const std::string& request) {
    return servertest::StatusOf(servertest::Exchange(port, request));
}

}  // namespace servertest
