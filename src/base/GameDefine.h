// Process-wide settings: build constants, version strings, server switches and
// the remote feature flags. Static members only; the hot-update code reads and
// writes them directly. The mutable ones are names for the process's BaseContext,
// which holds them. Main thread only, no locking.
#pragma once
#include <cstdint>
#include <string>

#include "base/BaseContext.h"
#include "base/Country.h"

namespace plat::engine {
class ListVerifier;
}

namespace Game {

struct GameDefine {
private:
    static BaseContext::Settings& Settings() { return BaseContext::Process().settings; }

public:
    GameDefine() = delete;

    // ---- mutable settings (initial values are those of a fresh process) ----
    // set by the hot-update code: take the short launch path
    static inline bool& isExit = Settings().isExit;
    static inline std::string& clientAppVersion = Settings().clientAppVersion;
    static inline std::string& resVersion = Settings().resVersion;
    static inline std::string& baseVersion = Settings().baseVersion;
    static inline Game::Country& Country = Settings().country;
    static inline bool& IsOnLine = Settings().isOnLine;
    // download base from the update server ("" until known)
    static inline std::string& ResURL = Settings().resUrl;
    static inline bool& isFullPackage = Settings().isFullPackage;
    static inline bool& isVersion = Settings().isVersion;
    static inline bool& forbid_red_envelope = Settings().forbidRedEnvelope;
    static inline bool& forbid_pai = Settings().forbidPai;
    static inline bool& auth_type = Settings().authType;

    // ---- constants (build settings) ----
    // Live server base URL: scheme and host, no path.
    static const std::string& ServerReleaseURL();
    // Test server base URL: scheme, host and a one-segment path prefix.
    static const std::string& ServerTestURL();
    static bool IsAndroid() { return true; }
    // Web pages: <web pages base>/private | /user | /help_center, "?package_name=<package id>".
    static const std::string& Privacy();
    static const std::string& UseURL();
    static const std::string& HelpURL();
    static bool IsDownLoadResInEditor() { return true; }
    // The app's package id ("PackageId") and the build target ("BuildTarget", "android"
    // unless set), as the statements of signed lists name them.
    static const std::string& PackageId();
    static const std::string& BuildTarget();
    // The content-bundle decrypt key (16 characters).
    static const std::string& key();
    // Transfer and script limits of the build ("DownloadConcurrency", "DownloadLookahead",
    // "HashThreads",
    // "ScriptMemoryLimitMiB", "ScriptInstructionLimit"; checked when the build is
    // configured). The launch makes them the process's settings at start-up
    // (GameEntry::ApplyBuildSettings).
    static int DownloadConcurrency();     // files in flight at once, 1..64
    static int DownloadLookahead();       // files asked for behind those in flight, 0..1024
    static unsigned HashThreads();        // threads of the hashing pool, 0: one per core
    static uint64_t ScriptMemoryBytes();  // memory the script runtime may take
    static uint64_t ScriptInstructionLimit();  // Lua instructions per call into script code
    // Caps of the answers read into memory ("MaxAnswerBytes", "MaxListBytes",
    // "MaxSignatureBytes"): the version query's answer (and the error answers of file
    // downloads), a content list, a list's signature file.
    static uint64_t MaxAnswerBytes();
    static uint64_t MaxListBytes();
    static uint64_t MaxSignatureBytes();
    // Free space of the persistent folder that downloads leave ("StorageReserveMiB").
    static uint64_t StorageReserveBytes();

    // ---- read-only properties ----
    static bool IsDecode() { return IsOnLine; }
    // ServerReleaseURL while IsOnLine, ServerTestURL otherwise; read per call.
    static const std::string& ServerURL();
    // Sign of the current Country: CN "元", EN "$", BR "R$", ID "Rp", any other "R$".
    static const std::string& currency();

    // The desktop host repoints both server base URLs at start (its demo
    // server listens on a free port). Allowed once per process: a second call
    // throws std::logic_error, so nothing can redirect the servers later on.
    static void OverrideServerUrls(std::string release, std::string test);
    // The same for the web pages' base (the pages of its own demo server). Once per
    // process as well.
    static void OverrideWebPagesBase(std::string base);

    // The key that content lists fetched from the content server must be
    // signed with (build setting "ListPublicKey"); nullptr when the build has
    // none, and lists are then used unsigned. Throws std::invalid_argument when
    // the configured key is no Ed25519 public key, so a broken build refuses
    // lists instead of trusting them.
    static const plat::engine::ListVerifier* ListVerifier();
    // The desktop host sets the key once at start (the demo makes its key pair
    // when it packs). A second call throws std::logic_error.
    static void OverrideListPublicKey(std::string publicKey);
    // The key the update server signs its answers to the version query with (build
    // setting "AnswerPublicKey", the public half of the server's online key); nullptr
    // when the build has none, and the answers are then taken unsigned. Throws
    // std::invalid_argument like ListVerifier. The desktop host may set it once.
    static const plat::engine::ListVerifier* AnswerVerifier();
    static void OverrideAnswerPublicKey(std::string publicKey);

private:
    static const std::string currency_EN;
    static const std::string currency_BR;
    static const std::string currency_IDN;
    static const std::string currency_CN;
};

}  // namespace Game
