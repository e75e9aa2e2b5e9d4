#include "base/GameDefine.h"

#include <memory>
#include <stdexcept>

#include "BuildSettings.h"
#include "platform/engine/ListSignature.h"

namespace Game {

namespace {

std::string PageUrl(std::string_view base, std::string_view path) {
    return std::string(base) + std::string(path) + "?package_name=" +
           std::string(BuildSettings::PackageId);
}

struct WebPages {
    std::string privacy, user, help;
    bool overridden = false;
    explicit WebPages(std::string_view base = BuildSettings::WebPagesBase)
        : privacy(PageUrl(base, "/private")),
          user(PageUrl(base, "/user")),
          help(PageUrl(base, "/help_center")) {}
};

WebPages& Pages() {
    static WebPages pages;
    return pages;
}

struct ServerUrls {
    std::string release{BuildSettings::ServerReleaseURL};
    std::string test{BuildSettings::ServerTestURL};
    bool overridden = false;
};

ServerUrls& Servers() {
    static ServerUrls urls;
    return urls;
}

}  // namespace

const std::string GameDefine::currency_EN = "$";
const std::string GameDefine::currency_BR = "R$";
const std::string GameDefine::currency_IDN = "Rp";
const std::string GameDefine::currency_CN = "\xE5\x85\x83";  // U+5143

const std::string& GameDefine::ServerReleaseURL() {
    return Servers().release;
}
const std::string& GameDefine::ServerTestURL() {
    return Servers().test;
}

const std::string& GameDefine::Privacy() {
    return Pages().privacy;
}
const std::string& GameDefine::UseURL() {
    return Pages().user;
}
const std::string& GameDefine::HelpURL() {
    return Pages().help;
}

void GameDefine::OverrideWebPagesBase(std::string base) {
    if (Pages().overridden)
        throw std::logic_error("GameDefine::OverrideWebPagesBase: the page addresses are already set");
    Pages() = WebPages(base);
    Pages().overridden = true;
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
    return currency_BR;
}

void GameDefine::OverrideServerUrls(std::string release, std::string test) {
    ServerUrls& urls = Servers();
    if (urls.overridden)
        throw std::logic_error("GameDefine::OverrideServerUrls: the server URLs are already set");
    urls.release = std::move(release);
    urls.test = std::move(test);
    urls.overridden = true;
}

namespace {

// A public key of the build settings that the desktop host may replace once.
struct PublicKeySetting {
    explicit PublicKeySetting(std::string_view configured) : text(configured) {}

    std::string text;
    bool overridden = false;
    std::unique_ptr<plat::engine::ListVerifier> verifier;  // made on first use

    const plat::engine::ListVerifier* Verifier() {
        if (text.empty()) return nullptr;
        if (!verifier) verifier = std::make_unique<plat::engine::ListVerifier>(text);
        return verifier.get();
    }
    void Override(std::string publicKey, const char* what) {
        if (overridden)
            throw std::logic_error(std::string("GameDefine: the ") + what + " is already set");
        text = std::move(publicKey);
        verifier.reset();
        overridden = true;
    }
};

PublicKeySetting& ListKeyState() {
    static PublicKeySetting k(BuildSettings::ListPublicKey);
    return k;
}

PublicKeySetting& AnswerKeyState() {
    static PublicKeySetting k(BuildSettings::AnswerPublicKey);
    return k;
}

}  // namespace

const plat::engine::ListVerifier* GameDefine::ListVerifier() {
    return ListKeyState().Verifier();
}

void GameDefine::OverrideListPublicKey(std::string publicKey) {
    ListKeyState().Override(std::move(publicKey), "list key");
}

const plat::engine::ListVerifier* GameDefine::AnswerVerifier() {
    return AnswerKeyState().Verifier();
}

void GameDefine::OverrideAnswerPublicKey(std::string publicKey) {
    AnswerKeyState().Override(std::move(publicKey), "answer key");
}

void GameDefine::ResetForTests() {
    ListKeyState() = PublicKeySetting(BuildSettings::ListPublicKey);
    AnswerKeyState() = PublicKeySetting(BuildSettings::AnswerPublicKey);
    isExit = false;
    clientAppVersion = "1.0.0.0";
    resVersion = "1.0.0.0";
    baseVersion = "1.0.0.0";
    Country = Game::Country::CN;
    IsOnLine = true;
    ResURL.clear();
    isFullPackage = true;
    isVersion = true;
    forbid_red_envelope = true;
    forbid_pai = true;
    auth_type = false;
    Servers() = ServerUrls{};
    Pages() = WebPages{};
}

}  // namespace Game
