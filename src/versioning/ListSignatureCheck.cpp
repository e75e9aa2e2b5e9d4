/*
 * Decides whether a fetched content list may be used, by fetching the signature file beside it and
 * comparing its signed statement with the list and with this build. CheckListSignature does the
 * fetching and reports through the verdict callback, while JudgeListSignature does the judging
 * without I/O. Every doubt ends in a refusal text; only a build without a list key lets a list
 * pass unchecked.
 */
#include "versioning/ListSignatureCheck.h"

#include <stdexcept>

#include "base/GameDefine.h"
#include "net/NetUrl.h"
#include "platform/engine/ListSignature.h"
#include "platform/http/WebRequest.h"

namespace Game {
namespace {

std::string_view RoleName(ListRole role) {
    return role == ListRole::Update ? plat::engine::ListStatement::kUpdateRole
                                    : plat::engine::ListStatement::kOnDemandRole;
}

// Lists are split at '\n', so one with CRLF line ends leaves a '\r' on the value, which would make
// it differ from the statement's version.
std::string_view TrimEnd(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The value of the list's last version line (as the list reader takes it), or absent.
std::optional<std::string_view> VersionLine(std::string_view list) {
    std::optional<std::string_view> version;
    // Runs to the end without stopping at a match, so the last version line wins. "version,7,x"
    // gives "7", cut at the next comma, and "version," gives an empty value, which is not the same
    // as absent. The result is a view into `list`.
    for (size_t at = 0; at < list.size();) {
        size_t lf = list.find('\n', at);
        std::string_view line = list.substr(at, lf == std::string_view::npos ? lf : lf - at);
        if (line.substr(0, 8) == "version,") {
            std::string_view value = line.substr(8);
            version = TrimEnd(value.substr(0, value.find(',')));
        }
        if (lf == std::string_view::npos) break;
        at = lf + 1;
    }
    return version;
}

}  // namespace

// Reads the clock at each call. CheckListSignature calls it once the signature file has arrived,
// so expiry is judged at that moment and not when the fetch began.
ListExpectation ExpectationFor(ListRole role) {
    return {role, GameDefine::PackageId(), GameDefine::BuildTarget(),
            Kavri::Url::NetUrl::NowSeconds()};
}

std::optional<std::string> JudgeListSignature(const std::string& listUrl, std::string_view listText,
                                              std::string_view signatureFile,
                                              const plat::engine::ListVerifier& verifier,
                                              const ListExpectation& expected,
                                              plat::engine::ListStatement* statement) {
    const std::string sigUrl = listUrl + ".sig";
    auto refuse = [&](const std::string& why) {
        return listUrl + ": the signature " + sigUrl + " " + why + "; the list is not used";
    };
    plat::engine::SignedStatement file;
    try {
        file = plat::engine::ParseSignatureFile(signatureFile);
    } catch (const std::invalid_argument& e) {
        return refuse(std::string("cannot be read (") + e.what() + ")");
    }
    // Comes before any field of the statement is compared: until the signature holds, role,
    // version and expiry are just text from the network.
    if (!verifier.Verify(file.text, file.signature))
        return refuse("does not match its statement (changed, or signed by another key)");
    const plat::engine::ListStatement& s = file.statement;
    if (s.role != RoleName(expected.role))
        return refuse("is for the " + s.role + " list, not the " + std::string(RoleName(expected.role)) +
                      " list");
    if (s.package != expected.package)
        return refuse("is for the app " + s.package + ", not " + expected.package);
    if (s.target != expected.target)
        return refuse("is for the build target " + s.target + ", not " + expected.target);
    // Ties the statement to these exact bytes, so the text must reach this point unmodified; even
    // a changed line ending gives another digest.
    const std::string digest = plat::engine::Sha256Hex(listText);
    if (digest != s.sha256)
        return refuse("does not match the list (its SHA-256 is " + digest + ", the statement names " +
                      s.sha256 + ")");
    auto version = VersionLine(listText);
    if (!version || *version != s.version)
        return refuse("names version " + s.version + ", the list has " +
                      (version ? std::string(*version) : std::string("no version line")));
    // The expiry second itself is already too late: with expires at 1000, a clock of 999 passes
    // and 1000 is refused.
    if (expected.now >= s.expires)
        return refuse("expired on " + plat::engine::FormatUtc(s.expires) +
                      " (the publisher signs it again with a new expiry)");
    // Written only when every check has passed, so a refused caller's statement stays untouched. A
    // null pointer is allowed for callers that want only the verdict.
    if (statement) *statement = s;
    return std::nullopt;
}

// The URL and text are taken by value because the task outlives the call that started it;
// references could dangle after the wait for the signature.
plat::engine::FrameTask CheckListSignature(std::string listUrl, std::string listText, ListRole role,
                                           ListSignatureVerdict verdict) {
    const plat::engine::ListVerifier* verifier = nullptr;
    const std::string sigUrl = listUrl + ".sig";
    try {
        verifier = GameDefine::ListVerifier();
    } catch (const std::invalid_argument& e) {
        // A broken key must refuse, never fall back to unsigned.
        verdict(listUrl + ": cannot check the signature " + sigUrl + ": " + e.what(), nullptr);
        co_return;
    }
    if (!verifier) {
        verdict(std::nullopt, nullptr);
        co_return;
    }
    auto request = plat::http::WebRequest::Get(sigUrl);
    request->SetMaxBodyBytes(GameDefine::MaxSignatureBytes());
    co_await request->SendWebRequest();
    std::optional<std::string> refusal;
    plat::engine::ListStatement statement;
    // An HTTP error status is refused here even if the transfer succeeded, so an error page is not
    // parsed as a signature file. A missing signature therefore refuses the list when a key is
    // configured.
    if (request->result() != plat::http::WebRequest::Result::Success ||
        request->responseCode() >= 400) {
        refusal = listUrl + ": the signature " + sigUrl + " cannot be fetched (" +
                  request->error() + "); the list is not used";
    } else {
        refusal = JudgeListSignature(listUrl, listText, request->text(), *verifier,
                                     ExpectationFor(role), &statement);
    }
    request->Dispose();
    // The statement lives in this task's frame, so the receiver must copy what it needs before
    // returning.
    verdict(refusal, refusal ? nullptr : &statement);
}

}  // namespace Game
