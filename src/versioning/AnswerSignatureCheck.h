// The check of the update server's answer to the version query, when the build carries
// the answer key (GameDefine::AnswerVerifier). The server signs each answer with its
// online key in the header "X-Answer-Signature: t=<server time>; sig=<Base64>" (one
// "; sig=" per key while a team moves to a new key; one must hold), over
//   "kavri-answer-1\n" + nonce, server time (decimal) and the body's bytes,
//   each as "<byte length>:<value>\n"
// with the nonce of the query it answers. So an answer made up or changed in the network
// path, or one that was given to another query, is never acted on: neither its download
// base nor its server time.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Game {

inline constexpr const char* kAnswerSignatureHeader = "X-Answer-Signature";
// A clock correction beyond this many seconds is not taken, even from a signed answer.
inline constexpr int64_t kMaxClockCorrectionSeconds = 24 * 3600;

struct AnswerCheck {
    bool required = false;  // the build has an answer key
    // With `required`: the signature holds for this query's nonce, and the server's
    // time it signed; otherwise why the answer is not trusted.
    std::optional<int64_t> signedTime;
    std::string refusal;

    bool trusted() const { return !required || signedTime.has_value(); }
};

// `queryUrl`: the query as sent (its "nonce_str" is the nonce the answer must be signed
// for); `header`: the signature header of the answer, if any; `body`: its exact bytes.
// A key in the build that cannot be used refuses every answer.
AnswerCheck CheckQueryAnswer(std::string_view queryUrl, const std::optional<std::string>& header,
                             std::string_view body);

// Whether a clock refusal's `serverTime` may correct the signing clock, whose device
// time is `deviceTime`: always without an answer key; with one only from a trusted
// answer (its signed time is then the one taken) and within a day. The time to take,
// or nullopt with the reason in `why`.
std::optional<int64_t> ClockCorrectionFrom(const AnswerCheck& check, int64_t serverTime,
                                           int64_t deviceTime, std::string& why);

}  // namespace Game
