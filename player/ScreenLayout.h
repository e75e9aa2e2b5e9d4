// The loading screen as the window draws it: what is shown (read off the
// screen's controls), where each element sits and in which colour, and which
// key a click on an element stands for. No drawing here: the window view
// draws by these rectangles, and tests check its screenshots against them.
//
// One fixed layout of kWidth x kHeight (a phone held sideways). The network-
// error panel lies over the notice panel, which lies over the login panel;
// only the top one is drawn and takes clicks.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Game {
class Loading;
}
namespace plat::engine {
class Component;
class GameObject;
}  // namespace plat::engine

namespace player {

// What the loading screen shows at one moment.
struct ScreenState {
    bool labelShown = false;
    std::string label;  // rich-text markup when richText
    bool richText = true;
    bool barShown = false;
    float bar = 0;
    std::string bytes;  // bytes, speed and time left of the update download; "" when none
    bool login = false;
    bool notice = false;
    bool netError = false;
    bool agreed = false;
    bool operator==(const ScreenState&) const = default;
};

// Whether a control (its object) or a panel is shown in the scene now.
bool Shown(const plat::engine::Component* control);
bool Shown(const plat::engine::GameObject* panel);

// The state of `loading`'s controls; all hidden when `loading` is null (the
// screen went with its scene).
ScreenState TakeScreenState(const Game::Loading* loading);

namespace screen {

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool Contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
    int CentreX() const { return x + w / 2; }
    int CentreY() const { return y + h / 2; }
};

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

inline constexpr int kWidth = 960;
inline constexpr int kHeight = 540;

// The progress text above the bar, the bar, the download's bytes below it.
inline constexpr Rect kLabel{80, 400, 800, 36};
inline constexpr Rect kBarTrack{120, 446, 720, 18};
inline constexpr Rect kBytes{80, 474, 800, 26};

// The panel box, and the controls on each panel.
inline constexpr Rect kPanel{230, 96, 500, 290};
inline constexpr Rect kPanelTitle{250, 112, 460, 34};
// Login panel.
inline constexpr Rect kCheckbox{262, 178, 24, 24};
inline constexpr Rect kAgreeText{296, 164, 414, 52};  // clicking the text ticks the box too
inline constexpr Rect kUserLink{262, 240, 200, 28};
inline constexpr Rect kPrivacyLink{498, 240, 200, 28};
inline constexpr Rect kLoginButton{390, 306, 180, 50};
// Notice panel.
inline constexpr Rect kNoticeText{262, 160, 436, 64};
inline constexpr Rect kNoticeUserLink{262, 240, 200, 28};
inline constexpr Rect kNoticePrivacyLink{498, 240, 200, 28};
inline constexpr Rect kAgreeButton{280, 306, 180, 50};
inline constexpr Rect kDeclineButton{500, 306, 180, 50};
// Network-error panel.
inline constexpr Rect kCauseText{262, 160, 436, 130};
inline constexpr Rect kRetryButton{390, 306, 180, 50};

inline constexpr Rgb kBackgroundTop{0x1E, 0x3A, 0x5F};
inline constexpr Rgb kBackgroundBottom{0x0B, 0x16, 0x24};
inline constexpr Rgb kLabelText{0xFF, 0xFF, 0xFF};  // the label's colour outside its colour tags
inline constexpr Rgb kBytesText{0xB0, 0xBE, 0xC5};
inline constexpr Rgb kBarTrackColour{0x2B, 0x3B, 0x52};
inline constexpr Rgb kBarFill{0x3D, 0xDC, 0x84};
inline constexpr Rgb kPanelFill{0xF5, 0xF7, 0xFA};
inline constexpr Rgb kPanelBorder{0x90, 0xA4, 0xAE};
inline constexpr Rgb kInk{0x1B, 0x2A, 0x41};  // text on the panels
inline constexpr Rgb kLink{0x1E, 0x88, 0xE5};
inline constexpr Rgb kCheckboxEmpty{0xFF, 0xFF, 0xFF};
inline constexpr Rgb kCheckboxTicked{0x3D, 0xDC, 0x84};
inline constexpr Rgb kPrimaryButton{0x3D, 0xDC, 0x84};    // log in, agree
inline constexpr Rgb kSecondaryButton{0xB0, 0xBE, 0xC5};  // decline
inline constexpr Rgb kRetryButtonFill{0x1E, 0x88, 0xE5};
inline constexpr Rgb kErrorTitle{0xE5, 0x39, 0x35};
inline constexpr Rgb kButtonText{0xFF, 0xFF, 0xFF};

// The background's colour on row `y` (top to bottom, a straight blend).
Rgb BackgroundAt(int y);
// Pixels of the track the bar fills at `value` (clamped to 0..1, rounded down).
int BarFillWidth(float value);

// A clickable element that is shown: where it is and the key it stands for.
struct Target {
    Rect rect;
    char key;
};
// The elements of the top panel (none when no panel is shown).
std::vector<Target> Targets(const ScreenState& state);
// The key a click at (x, y) stands for, if it meets an element.
std::optional<char> KeyAt(const ScreenState& state, int x, int y);

}  // namespace screen
}  // namespace player
