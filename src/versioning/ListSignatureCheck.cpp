#include "versioning/ListSignatureCheck.h"

#include <stdexcept>

#include "base/GameDefine.h"
#include "platform/engine/ListSignature.h"
#include "platform/http/WebRequest.h"

namespace Game {

plat::engine::FrameTask CheckListSignature(std::string listUrl, std::string listText,
                                           ListSignatureVerdict verdict) {
    const plat::engine::ListVerifier* verifier = nullptr;
    const std::string sigUrl = listUrl + ".sig";
    try {
        verifier = GameDefine::ListVerifier();
    } catch (const std::invalid_argument& e) {
        // A broken key must refuse, never fall back to unsigned.
        verdict(listUrl + ": cannot check the signature " + sigUrl + ": " + e.what());
        co_return;
    }
    if (!verifier) {
        verdict(std::nullopt);
        co_return;
    }
    auto request = plat::http::WebRequest::Get(sigUrl);
    request->SetMaxBodyBytes(GameDefine::MaxSignatureBytes());
    co_await request->SendWebRequest();
    std::optional<std::string> refusal;
    if (request->result() != plat::http::WebRequest::Result::Success ||
        request->responseCode() >= 400) {
        refusal = listUrl + ": the signature " + sigUrl + " cannot be fetched (" +
                  request->error() + "); the list is not used";
    } else if (!verifier->Verify(listText, request->text())) {
        refusal = listUrl + ": the signature " + sigUrl +
                  " does not match the list (changed, or signed by another key); the list is "
                  "not used";
    }
    request->Dispose();
    verdict(refusal);
}

}  // namespace Game
