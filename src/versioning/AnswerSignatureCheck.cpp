/*
 * Decides whether an answer to the version query may be acted on, and which time may correct the
 * clock. CheckQueryAnswer takes the nonce from the query's URL, splits the header into time text
 * and signatures, rebuilds the signed message and tries the signatures on it. Its result feeds
 * ClockCorrectionFrom, which reads the signed time only when a key is required. Nothing is kept
 * between calls.
 */
#include "versioning/AnswerSignatureCheck.h"

#include <charconv>
#include <stdexcept>
#include <vector>

#include "base/GameDefine.h"
#include "platform/engine/Crypto.h"
#include "platform/engine/ListSignature.h"
#include "platform/http/UrlEscape.h"

namespace Game {
namespace {

std::string NonceOf(std::string_view url) {
    size_t at = url.find('?');
    if (at == std::string_view::npos) return {};
    std::string_view query = url.substr(at + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        std::string_view part = query.substr(0, query.find('&'));
        // Drops the part and its '&'. The last part has no '&', so the minimum keeps the removal
        // within the view: "a=1&nonce_str=x" loses 4 characters, then at most the 11 left.
        query.remove_prefix(std::min(query.size(), part.size() + 1));
        constexpr std::string_view key = "nonce_str=";
        if (part.substr(0, key.size()) == key)
            return plat::http::UnescapeDataString(part.substr(key.size()));
    }
    return {};
}

// The byte lengths fix where each value ends, so no other split of the same bytes gives the same
// message. Nonce "ab", time "17" and an empty body give "2:ab", "2:17" and "0:" after the first
// line.
std::string Message(std::string_view nonce, std::string_view time, std::string_view body) {
    std::string m = "kavri-answer-1\n";
    for (std::string_view v : {nonce, time, body})
        m.append(std::to_string(v.size())).append(":").append(v).append("\n");
    return m;
}

// "t=<digits>; sig=<Base64>[; sig=<Base64>...]" -> time text and the signatures' bytes
// (one per key the server signs with, so a team can move to a new key); nullopt for any
// other form.
std::optional<std::pair<std::string, std::vector<std::string>>> ParseHeader(std::string_view h) {
    constexpr std::string_view t = "t=", sig = "; sig=";
    size_t sep = h.find(sig);
    if (h.substr(0, t.size()) != t || sep == std::string_view::npos) return std::nullopt;
    std::string_view time = h.substr(t.size(), sep - t.size());
    // Eighteen digits stay below the int64_t maximum, so the later conversion cannot overflow; a
    // sign or a space is refused here too.
    if (time.empty() || time.size() > 18 || time.find_first_not_of("0123456789") != time.npos)
        return std::nullopt;
    std::vector<std::string> signatures;
    // Starts at the first separator, so each round expects the same prefix and at least one
    // signature is read; a trailing ';' fails the prefix test.
    for (std::string_view rest = h.substr(sep); !rest.empty();) {
        if (rest.substr(0, sig.size()) != sig) return std::nullopt;
        rest.remove_prefix(sig.size());
        std::string_view one = rest.substr(0, rest.find(';'));
        rest.remove_prefix(one.size());
        try {
            std::vector<uint8_t> bytes = plat::engine::Base64Decode(one);
            signatures.emplace_back(bytes.begin(), bytes.end());
        } catch (const std::invalid_argument&) {
            // One undecodable signature refuses the whole header, even if another would hold.
            return std::nullopt;
        }
    }
    return std::make_pair(std::string(time), std::move(signatures));
}

}  // namespace

AnswerCheck CheckQueryAnswer(std::string_view queryUrl, const std::optional<std::string>& header,
                             std::string_view body) {
    AnswerCheck check;
    const plat::engine::ListVerifier* verifier = nullptr;
    try {
        verifier = GameDefine::AnswerVerifier();
    } catch (const std::invalid_argument& e) {
        // A broken key must refuse, never fall back to unsigned answers.
        check.required = true;
        check.refusal = std::string("the build's answer key cannot be used: ") + e.what();
        return check;
    }
    if (!verifier) return check;
    check.required = true;
    if (!header) {
        check.refusal = std::string("it carries no signature (") + kAnswerSignatureHeader + ")";
        return check;
    }
    auto parsed = ParseHeader(*header);
    if (!parsed) {
        check.refusal = "its signature header is not \"t=<seconds>; sig=<Base64>\"";
        return check;
    }
    const auto& [time, signatures] = *parsed;
    // The time goes in as the text received, since reformatting the number would lose leading
    // zeros and change the signed bytes.
    const std::string message = Message(NonceOf(queryUrl), time, body);
    bool holds = false;
    for (const std::string& signature : signatures)
        holds = holds || verifier->Verify(message, signature);
    if (!holds) {
        check.refusal =
            "its signature does not hold for this query (changed, made for another query, "
            "or signed by another key)";
        return check;
    }
    int64_t seconds = 0;
    std::from_chars(time.data(), time.data() + time.size(), seconds);
    // Set only after a signature held; trusted() relies on this.
    check.signedTime = seconds;
    return check;
}

std::optional<int64_t> ClockCorrectionFrom(const AnswerCheck& check, int64_t serverTime,
                                           int64_t deviceTime, std::string& why) {
    if (!check.required) return serverTime;
    if (!check.signedTime) {
        why = "the clock refusal is not signed by the update server: " + check.refusal;
        return std::nullopt;
    }
    // Positive when the device is behind. An offset of exactly 86400 passes, 86401 is refused.
    int64_t off = *check.signedTime - deviceTime;
    if (off > kMaxClockCorrectionSeconds || off < -kMaxClockCorrectionSeconds) {
        why = "the server's time is " + std::to_string(off) +
              " s off the device's clock, more than a day: set the device's clock";
        return std::nullopt;
    }
    return *check.signedTime;
}

}  // namespace Game
