// The loading screen in a desktop window (SDL2, text with SDL2_ttf): the
// background, the progress bar with its label and the download's bytes, and
// the top panel with its buttons, links and checkbox. A click on an element,
// or its key typed in the window, acts as the same key on the terminal does
// (through the terminal view, so both say the same). Closing the window stops
// the player.
//
// A component of the player's own object, run once per frame on the main
// thread like the screen it shows. It draws into a picture of its own and puts
// that into the window, so a screenshot is exactly what the window got.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Png.h"
#include "ScreenLayout.h"
#include "platform/engine/Component.h"

namespace Game {
class Loading;
}
namespace plat::engine {
class GameObject;
}

namespace player {

class LoadingView;

// Whether a window can be opened here: a display is named in the environment.
bool DisplayAvailable();

class WindowView : public plat::engine::Component {
public:
    struct Options {
        std::string title = "shell_player";
        std::optional<std::string> screenshotsDir;  // one PNG per change of the screen
        std::string fontFile;                       // "" : the system's DejaVu Sans
    };
    struct Hooks {
        std::function<void()> stop;  // the window was closed
        // The recorded cause of a failure, shown on the network-error panel.
        std::function<std::optional<std::string>()> failureCause;
    };

    // Opens the window. Throws std::runtime_error with the cause when it cannot
    // (no display, no font).
    WindowView(Game::Loading* loading, LoadingView* keys, Options options, Hooks hooks);
    ~WindowView() override;

    void Update() override;
    // Draws the screen if it changed (and saves it under screenshotsDir).
    void Render();
    // The picture as the window shows it now.
    const RgbImage& Picture() const { return picture_; }
    // Saves the picture to `path`. Throws std::runtime_error with the cause.
    void SaveScreenshot(const std::string& path) const;
    int screenshotsWritten() const { return shots_; }
    // Why a picture of screenshotsDir could not be written (no more are tried).
    const std::optional<std::string>& screenshotsError() const { return shotsError_; }

private:
    struct Sdl;
    bool Alive() const;
    void Draw(const ScreenState& s, const std::string& cause);
    void Present();

    std::unique_ptr<Sdl> sdl_;
    Game::Loading* loading_;
    std::weak_ptr<plat::engine::GameObject> loadingObject_;
    LoadingView* keys_;
    Options options_;
    Hooks hooks_;
    RgbImage picture_;
    std::optional<ScreenState> last_;
    std::string lastCause_;
    int shots_ = 0;
    std::optional<std::string> shotsError_;
};

}  // namespace player
