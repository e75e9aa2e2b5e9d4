// The check of a content list fetched from the content server against its signature
// file ("<list URL>.sig"), when the build carries a list key. Both version managers run
// it between fetching a list and using it, so a list that someone in the network path
// replaced, or a signed list of another kind, app, build target or release, or one whose
// statement expired, is never acted on. The statement format: platform/engine/ListStatement.h.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/engine/FrameTask.h"
#include "platform/engine/ListStatement.h"

namespace plat::engine {
class ListVerifier;
}

namespace Game {

enum class ListRole { Update, OnDemand };

// nullopt refusal: the list may be used; `statement` is then the verified statement, or
// null when the build has no list key (the list is used unsigned). Otherwise the reason,
// one line naming the list and its signature.
using ListSignatureVerdict = std::function<void(const std::optional<std::string>& refusal,
                                                const plat::engine::ListStatement* statement)>;

// What this build expects a statement to name.
struct ListExpectation {
    ListRole role = ListRole::Update;
    std::string package;  // the app's package id
    std::string target;   // the build target
    int64_t now = 0;      // seconds since 1970 (the server-corrected clock)
};

// Checks a fetched signature file against the list's exact bytes (no I/O): the
// signature under `verifier`, then the statement's role, app, target, version (the list's
// version line), SHA-256 and expiry. Returns the refusal, or nullopt with `statement` set.
std::optional<std::string> JudgeListSignature(const std::string& listUrl, std::string_view listText,
                                              std::string_view signatureFile,
                                              const plat::engine::ListVerifier& verifier,
                                              const ListExpectation& expected,
                                              plat::engine::ListStatement* statement);

// The expectation of this build for a list of `role` now.
ListExpectation ExpectationFor(ListRole role);

// Frame task: fetches "<listUrl>.sig" (when a key is configured) and judges it over
// `listText`, the list's exact bytes. Calls `verdict` exactly once, on the main thread;
// with no key configured it calls inside the start, no request sent.
// Start it on a host component; destroying the host ends it without a verdict.
plat::engine::FrameTask CheckListSignature(std::string listUrl, std::string listText, ListRole role,
                                           ListSignatureVerdict verdict);

}  // namespace Game
