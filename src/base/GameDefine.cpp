/*
 * Answers settings queries from two sources. Addresses and verifiers are read from the process
 * BaseContext on each call, so an override shows at once; the package id, build target and bundle
 * key are copied from the build settings on first use and then stay fixed. The overrides write to
 * that same BaseContext. Addresses are returned by reference, so a caller that must keep the old
 * text across an override or reset has to copy it.
 */
#include "base/GameDefine.h"

#include <stdexcept>

#include "BuildSettings.h"

namespace Game {

namespace {

BaseContext& Context() {
    return BaseContext::Process();
}

}  // namespace

const std::string GameDefine::currency_EN = "$";
const std::string GameDefine::currency_BR = "R$";
const std::string GameDefine::currency_IDN = "Rp";
// Written as its three UTF-8 bytes, so the result does not depend on the encoding of the source
// file.
const std::string GameDefine::currency_CN = "\xE5\x85\x83";  // U+5143

const std::string& GameDefine::ServerReleaseURL() {
    return Context().servers.release;
}
const std::string& GameDefine::ServerTestURL() {
    return Context().servers.test;
}

const std::string& GameDefine::Privacy() {
    return Context().pages.privacy;
}
const std::string& GameDefine::UseURL() {
    return Context().pages.user;
}
const std::string& GameDefine::HelpURL() {
    return Context().pages.help;
}

void GameDefine::OverrideWebPagesBase(std::string base) {
    auto& pages = Context().pages;
    if (pages.overridden)
        throw std::logic_error("GameDefine::OverrideWebPagesBase: the page addresses are already set");
    // The assignment replaces the whole struct, whose flag starts false, so the flag has to be set
    // after it.
    pages = BaseContext::WebPages(base);
    pages.overridden = true;
}
const std::string& GameDefine::PackageId() {
    static const std::string id{BuildSettings::PackageId};
    return id;
}

const std::string& GameDefine::BuildTarget() {
    static const std::string target{BuildSettings::BuildTarget};
    return target;
}

const std::string& GameDefine::key() {
    static const std::string k{BuildSettings::BundleKey};
    return k;
}

int GameDefine::DownloadConcurrency() {
    return static_cast<int>(BuildSettings::DownloadConcurrency);
}
int GameDefine::DownloadLookahead() {
    return static_cast<int>(BuildSettings::DownloadLookahead);
}
unsigned GameDefine::HashThreads() {
    return static_cast<unsigned>(BuildSettings::HashThreads);
}
uint64_t GameDefine::ScriptMemoryBytes() {
    // MiB to bytes, widened before the shift: 4096 MiB gives 4294967296, which no longer fits in
    // 32 bits.
    return static_cast<uint64_t>(BuildSettings::ScriptMemoryLimitMiB) << 20;
}
uint64_t GameDefine::ScriptInstructionLimit() {
    return static_cast<uint64_t>(BuildSettings::ScriptInstructionLimit);
}

uint64_t GameDefine::MaxAnswerBytes() {
    return static_cast<uint64_t>(BuildSettings::MaxAnswerBytes);
}
uint64_t GameDefine::MaxListBytes() {
    return static_cast<uint64_t>(BuildSettings::MaxListBytes);
}
uint64_t GameDefine::MaxSignatureBytes() {
    return static_cast<uint64_t>(BuildSettings::MaxSignatureBytes);
}
uint64_t GameDefine::StorageReserveBytes() {
    return static_cast<uint64_t>(BuildSettings::StorageReserveMiB) << 20;
}

const std::string& GameDefine::ServerURL() {
    return IsOnLine ? ServerReleaseURL() : ServerTestURL();
}

// Country here is the static member, which hides the enum of the same name; hence the qualified
// case labels.
const std::string& GameDefine::currency() {
    switch (Country) {
        case Game::Country::CN:
            return currency_CN;
        case Game::Country::EN:
            return currency_EN;
        case Game::Country::BR:
            return currency_BR;
        case Game::Country::ID:
            return currency_IDN;
    }
    // Reached by a stored number outside the enum, such as 7, which matches no case.
    return currency_BR;
}

void GameDefine::OverrideServerUrls(std::string release, std::string test) {
    auto& urls = Context().servers;
    // Tested before either address is written, so a refused call leaves both as they were.
    if (urls.overridden)
        throw std::logic_error("GameDefine::OverrideServerUrls: the server URLs are already set");
    urls.release = std::move(release);
    urls.test = std::move(test);
    urls.overridden = true;
}

const plat::engine::ListVerifier* GameDefine::ListVerifier() {
    return Context().listKey.Verifier();
}

void GameDefine::OverrideListPublicKey(std::string publicKey) {
    // The text only names the key in the exception of a second call. The list key and the answer
    // key keep separate flags, so setting one does not block the other.
    Context().listKey.Override(std::move(publicKey), "list key");
}

const plat::engine::ListVerifier* GameDefine::AnswerVerifier() {
    return Context().answerKey.Verifier();
}

void GameDefine::OverrideAnswerPublicKey(std::string publicKey) {
    Context().answerKey.Override(std::move(publicKey), "answer key");
}

}  // namespace Game
