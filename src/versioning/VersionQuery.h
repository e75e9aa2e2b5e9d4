// The version query of the check: the signed POST "/u3dupdate" to the update server,
// the one retry after the server corrected the signing clock, the check of the answer's
// signature (AnswerSignatureCheck.h) and the download base read from it.
//
// Owns: the URL of the check's query in flight and whether its clock retry is still
// left. The hot-update code's own queries (VersionMgr::SendGet) go through Send too,
// untracked and never retried.
// Threads: main thread; Send is a frame task on the manager's host.
// Callbacks: `answered` (Start) runs at most once per query, on the main thread, with the
// download base; a failure goes to StepContext::Fail instead, as a Query failure.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "platform/engine/FrameTask.h"
#include "versioning/StepContext.h"
#include "versioning/StepFailure.h"

namespace Game {

class VersionQuery {
public:
    using TextCallback = std::function<void(const std::optional<std::string>&)>;

    explicit VersionQuery(StepContext& context) : context_(context) {}
    VersionQuery(const VersionQuery&) = delete;
    VersionQuery& operator=(const VersionQuery&) = delete;

    // The signed URL of the version query; throws std::logic_error without a running
    // launch controller that has its request builder.
    static std::string Url();

    // Sends the check's query on the host (`afterClockCorrection`: the one retry after a
    // clock refusal; no second one follows). `answered` gets the download base.
    void Start(std::function<void(const std::string& base)> answered,
               bool afterClockCorrection = false);

    // Frame task of a signed query (POST with an empty form): hands on the answer, or
    // its deciphered member "data" for "ecp" 1. `step` is the step a failure stops
    // (Step::None: a query the check does not watch).
    plat::engine::FrameTask Send(std::string url, TextCallback callBack, bool isHead, Step step);

    // What the answer's body hands on: the body itself, or for "ecp" 1 the JSON text of
    // its deciphered member "data"; the body when that member cannot be read (one error
    // line); the failure of `step` for a body that is no JSON object. An absent or empty
    // body is handed on as it is.
    static std::variant<std::optional<std::string>, StepFailure> Payload(
        const std::string& url, const std::optional<std::string>& body, Step step);

    // The download base of the update record `json`, or the failure of the query step.
    static std::variant<std::string, StepFailure> DownloadBase(
        const std::optional<std::string>& json);

private:
    StepContext& context_;
    std::string url_;  // the check's query in flight
    bool clockRetryLeft_ = false;
    std::function<void(const std::string& base)> answered_;
};

}  // namespace Game
