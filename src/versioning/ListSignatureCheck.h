// The check of a content list fetched from the content server against its
// detached signature ("<list URL>.sig"), when the build carries a list key.
// Both version managers run it between fetching a list and using it, so a
// list that someone in the network path replaced is never acted on.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "platform/engine/FrameTask.h"

namespace Game {

// nullopt: the list may be used (verified, or the build has no list key);
// otherwise the reason, one line naming the list and its signature.
using ListSignatureVerdict = std::function<void(const std::optional<std::string>& refusal)>;

// Frame task: fetches "<listUrl>.sig" (when a key is configured) and checks it
// over `listText`, the list's exact bytes. Calls `verdict` exactly once, on the
// main thread; with no key configured it calls inside the start, no request sent.
// Start it on a host component; destroying the host ends it without a verdict.
plat::engine::FrameTask CheckListSignature(std::string listUrl, std::string listText,
                                           ListSignatureVerdict verdict);

}  // namespace Game
