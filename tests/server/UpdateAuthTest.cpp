// The update route's check on its own: nonce form, the proof's message, the expiry
// window with its clock verdicts, and the nonce keyed by device.
#include <gtest/gtest.h>

#include "Crypto.h"
#include "UpdateAuth.h"

namespace {

using namespace refserver;

constexpr int64_t kNow = 1766600000;
constexpr const char* kNonce = "0f8b7c2e-1a2b-4c3d-8e9f-0123456789ab";

Secrets TestSecrets() {
    return Secrets{" abcdef", "ngister-key", "0123456789abcdef"};
}

// A query as a well-behaved client builds it for (device, nonce, et).
QueryParams Signed(const std::string& device, const std::string& nonce, int64_t et) {
    QueryParams p = {{"version_name", "1.0.2"}, {"channel_name", "web"}, {"device_id", device},
                     {"platform", "android"},   {"user_id", "u1"},       {"yid", "y1"},
                     {"game_version", "1.0.3"}, {"base_version", "1.0.2"},
                     {"nonce_str", nonce},      {"et", std::to_string(et)}};
    p.emplace("sign", Signature(SignatureInput("/u3dupdate", "1.0.2", "web", device,
                                               std::to_string(et), nonce, " abcdef")));
    p.emplace("ngister",
              HmacSha256Hex("ngister-key", NgisterMessage(ProofFieldsOf(p, "/u3dupdate"))));
    return p;
}

TEST(UpdateAuthTest, NonceMustHaveTheVersion4Form) {
    EXPECT_TRUE(IsNonceForm(kNonce));
    for (std::string bad : {"", "0f8b7c2e-1a2b-4c3d-8e9f-0123456789a",   // short
                            "0f8b7c2e-1a2b-5c3d-8e9f-0123456789ab",      // version 5
                            "0f8b7c2e-1a2b-4c3d-7e9f-0123456789ab",      // variant 7
                            "0F8B7C2E-1A2B-4C3D-8E9F-0123456789AB",      // upper case
                            "0f8b7c2e11a2b-4c3d-8e9f-0123456789ab",      // no dash
                            "0f8b7c2e-1a2b-4c3d-8e9f-0123456789ab\n"})
        EXPECT_FALSE(IsNonceForm(bad)) << bad;
}

TEST(UpdateAuthTest, NoValueCanShiftIntoItsNeighbourInTheProof) {
    EXPECT_NE(NgisterMessage({"/r", "1", "n", "a\nb", "c"}),
              NgisterMessage({"/r", "1", "n", "a", "b\nc"}));
    EXPECT_EQ(NgisterMessage({"/u", "7", "n", "", "web"}),
              "kavri-ngister-3\n2:/u\n1:7\n1:n\n0:\n3:web\n");
}

TEST(UpdateAuthTest, TheProofCoversEveryValueOfTheQueryInItsOrder) {
    QueryParams p;
    for (const char* key : kProofKeys) p.emplace(key, std::string("v-") + key);
    p.emplace("et", "9");
    p.emplace("nonce_str", "n");
    p.emplace("sign", "s");
    p.emplace("ngister", "g");
    std::vector<std::string> expected = {"/u3dupdate", "9", "n"};
    for (const char* key : {"version_name", "channel_name", "box_pkg_name", "ii", "idfa", "oaid",
                            "mac_addr", "wifi_mac_addr", "os_version", "phone_model",
                            "phone_brand", "device_id", "platform", "user_id", "yid",
                            "game_version", "base_version"})
        expected.push_back(std::string("v-") + key);
    EXPECT_EQ(ProofFieldsOf(p, "/u3dupdate"), expected);
    // A value the query leaves out counts as empty.
    p.erase("box_pkg_name");
    expected[5] = "";
    EXPECT_EQ(ProofFieldsOf(p, "/u3dupdate"), expected);
}

TEST(UpdateAuthTest, TheExpiryWindowAndItsClockVerdicts) {
    UpdateAuth auth(TestSecrets(), 300, 600, true, nullptr);
    struct Case {
        int64_t et;
        Verdict::Kind kind;
    };
    int i = 0;
    for (const auto& c : {Case{kNow - 600, Verdict::Accepted}, Case{kNow - 601, Verdict::Clock},
                          Case{kNow + 900, Verdict::Accepted}, Case{kNow + 901, Verdict::Clock},
                          Case{kNow + 300, Verdict::Accepted}}) {
        std::string device = "dev-" + std::to_string(i++);
        EXPECT_EQ(auth.Verify(Signed(device, kNonce, c.et), "/u3dupdate", kNow).kind, c.kind)
            << c.et - kNow;
    }
}

TEST(UpdateAuthTest, TheNonceIsUsedUpPerDevice) {
    UpdateAuth auth(TestSecrets(), 300, 600, true, nullptr);
    EXPECT_EQ(auth.Verify(Signed("dev-a", kNonce, kNow + 300), "/u3dupdate", kNow).kind,
              Verdict::Accepted);
    // The same request again (a retry) is accepted as a repeat, not as another launch.
    Verdict again = auth.Verify(Signed("dev-a", kNonce, kNow + 300), "/u3dupdate", kNow);
    EXPECT_EQ(again.kind, Verdict::Accepted);
    EXPECT_TRUE(again.repeat);
    // Any other request under the used nonce is a replay.
    Verdict replay = auth.Verify(Signed("dev-a", kNonce, kNow + 301), "/u3dupdate", kNow);
    EXPECT_EQ(replay.kind, Verdict::Refused);
    EXPECT_EQ(replay.detail, "nonce already used");
    QueryParams reordered;  // the same parameters in another order are the same request
    for (const auto& [k, v] : Signed("dev-a", kNonce, kNow + 300)) reordered.emplace(k, v);
    EXPECT_EQ(RequestDigest(reordered, "/u3dupdate"),
              RequestDigest(Signed("dev-a", kNonce, kNow + 300), "/u3dupdate"));
    // Another device that happens to draw the same nonce is not refused.
    Verdict other = auth.Verify(Signed("dev-b", kNonce, kNow + 300), "/u3dupdate", kNow);
    EXPECT_EQ(other.kind, Verdict::Accepted);
    EXPECT_FALSE(other.repeat);
}

TEST(UpdateAuthTest, AQueryRefusedForAnExpiryAheadCannotBeReplayedOnceTheWindowReachesIt) {
    UpdateAuth auth(TestSecrets(), 300, 600, true, nullptr);
    QueryParams ahead = Signed("dev-a", kNonce, kNow + 300);
    EXPECT_EQ(auth.Verify(ahead, "/u3dupdate", kNow - 1000).kind, Verdict::Clock);
    EXPECT_EQ(auth.Verify(ahead, "/u3dupdate", kNow - 999).kind, Verdict::Clock);  // a retry
    // Later its expiry lies inside the window: the same query is a replay.
    Verdict replay = auth.Verify(ahead, "/u3dupdate", kNow);
    EXPECT_EQ(replay.kind, Verdict::Refused);
    EXPECT_EQ(replay.detail, "nonce already used");
    // A query that is already past stays past; refusing it for the clock keeps no nonce,
    // and it is refused for the clock again.
    QueryParams past = Signed("dev-b", kNonce, kNow - 700);
    EXPECT_EQ(auth.Verify(past, "/u3dupdate", kNow).kind, Verdict::Clock);
    EXPECT_EQ(auth.Verify(past, "/u3dupdate", kNow + 10).kind, Verdict::Clock);
}

TEST(UpdateAuthTest, RefusalsNameTheirCauseForTheLog) {
    UpdateAuth auth(TestSecrets(), 300, 600, true, nullptr);
    auto with = [](QueryParams p, const std::string& key, const std::string& value) {
        p.erase(key);
        p.emplace(key, value);
        return p;
    };
    QueryParams good = Signed("dev", kNonce, kNow + 300);
    struct Case {
        QueryParams params;
        std::string detail;
    };
    QueryParams twice = good;
    twice.emplace("et", "1");
    QueryParams extra = good;
    extra.emplace("region", "BR");
    for (const auto& c : {Case{with(good, "user_id", "u2"), "bad ngister"},
                          Case{with(good, "game_version", "9.9.9"), "bad ngister"},
                          Case{with(good, "mac_addr", "00:00:00:00:00:01"), "bad ngister"},
                          Case{extra, "unknown parameter region"},
                          Case{with(good, "device_id", "x"), "bad signature"},
                          Case{with(good, "nonce_str", "abc"), "nonce_str is not"},
                          Case{with(good, "device_id", std::string(129, 'd')), "device_id empty"},
                          Case{with(good, "et", "+5"), "et is not a whole number"},
                          Case{twice, "repeated parameter et"}}) {
        Verdict v = auth.Verify(c.params, "/u3dupdate", kNow);
        EXPECT_EQ(v.kind, Verdict::Refused);
        EXPECT_EQ(v.detail.rfind(c.detail, 0), 0u) << v.detail;
    }
}

}  // namespace
