// Presents the loading screen in the terminal and turns keys into clicks on its
// controls. A component on a player object of its own, so it runs once per
// frame on the main thread like the screen it shows.
//
// Terminal: the bar and the label's text (rich-text colour as terminal colour)
// on one status line redrawn in place; panels as lines above it.
// No terminal: one plain line per change ("loading: 40% ...", "panel: ...").
//
// Keys: r retry (network-error panel); l log in, a agreement checkbox (login
// panel); y agree, n decline (notice panel); p privacy policy, u user
// agreement (notice panel, else login panel); q stop the player. A key whose
// panel is not shown does nothing but say so.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ScreenLayout.h"
#include "platform/engine/Component.h"

namespace Game {
class Loading;
}
namespace plat::engine {
class GameObject;
}

namespace player {

class Console;
class KeyInput;

class LoadingView : public plat::engine::Component {
public:
    struct Hooks {
        // Whether the keyboard is ours this frame (not while the Java side
        // asks its consent question on the same input).
        std::function<bool()> inputAllowed;
        // The user asked to stop the player (key q).
        std::function<void()> stop;
        // The recorded cause of a failure, printed beside the network-error panel
        // ("cause: key: ..."); nothing when none was recorded.
        std::function<std::optional<std::string>()> failureCause;
        // The panel was closed (the retry runs): the cause is forgotten.
        std::function<void()> panelClosed;
    };

    LoadingView(std::shared_ptr<Console> console, std::shared_ptr<KeyInput> keys,
                Game::Loading* loading, Hooks hooks);

    void Update() override;
    // Draws what changed since the last frame (also called once after the loop ends).
    void Render();
    // A key from elsewhere (the window): handled as if typed here, unless the
    // input is someone else's this frame.
    void Press(char key);

private:
    using Snapshot = ScreenState;

    Snapshot Take() const;
    std::string PlainLoadingLine(const Snapshot& s) const;
    std::string StatusLine(const Snapshot& s) const;
    void HandleKey(char key);
    void OnProgress();
    bool Alive() const;
    void Say(const std::string& plain, const char* colour = nullptr);

    std::shared_ptr<Console> console_;
    std::shared_ptr<KeyInput> keys_;
    Game::Loading* loading_;
    std::weak_ptr<plat::engine::GameObject> loadingObject_;
    Hooks hooks_;
    Snapshot last_;
    bool first_ = true;
    bool inputOurs_ = true;     // the keyboard (and the status line) are ours
    bool forceRender_ = false;  // draw again although nothing on the screen changed
};

}  // namespace player
