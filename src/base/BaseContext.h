// The base folder's part of the shell's process state: GameDefine's mutable settings,
// the server and web page addresses and the two public keys (each with whether the
// desktop host has set it already), and Debug's log switch.
//
// Who makes it: one per process (Process()), made on first use. GameDefine's and
// Debug's public names are references into it, so what the game's code and the
// hot-update code read and write is this state. The launch's ShellContext resets it
// with the parts of the other folders.
//
// Threads: main thread only.
#pragma once
#include <memory>
#include <string>

#include "base/Country.h"

namespace plat::engine {
class ListVerifier;
}

namespace Game {

struct BaseContext {
    // GameDefine's mutable settings (initial values: those of a new process).
    struct Settings {
        bool isExit = false;
        std::string clientAppVersion = "1.0.0.0";
        std::string resVersion = "1.0.0.0";
        std::string baseVersion = "1.0.0.0";
        Game::Country country = Game::Country::CN;
        bool isOnLine = true;
        std::string resUrl;
        bool isFullPackage = true;
        bool isVersion = true;
        bool forbidRedEnvelope = true;
        bool forbidPai = true;
        bool authType = false;
    };
    // Both server base URLs; the desktop host may set them once.
    struct ServerUrls {
        std::string release, test;
        bool overridden = false;
    };
    // The web pages under one base; the desktop host may set the base once.
    struct WebPages {
        explicit WebPages(std::string_view base);
        std::string privacy, user, help;
        bool overridden = false;
    };
    // A public key of the build settings that the desktop host may replace once.
    struct PublicKey {
        explicit PublicKey(std::string_view configured);
        PublicKey(PublicKey&&) noexcept;
        PublicKey& operator=(PublicKey&&) noexcept;
        ~PublicKey();
        // nullptr without a key; the verifier is made on first use.
        const plat::engine::ListVerifier* Verifier();
        // Throws std::logic_error naming `what` on a second call.
        void Override(std::string publicKey, const char* what);

        std::string text;
        bool overridden = false;
        std::unique_ptr<plat::engine::ListVerifier> verifier;
    };

    // The build's settings.
    BaseContext();

    static BaseContext& Process();
    // Everything back to the build's settings, in place (the references stay valid).
    void Reset();

    Settings settings;
    bool enableLog = false;
    ServerUrls servers;
    WebPages pages;
    PublicKey listKey;
    PublicKey answerKey;
};

}  // namespace Game
