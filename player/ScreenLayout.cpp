/*
 * Reads the loading screen's controls into a plain ScreenState and answers questions about the
 * fixed layout. TakeScreenState makes the snapshot; Targets and KeyAt work on that snapshot alone,
 * so a click can be judged by the picture that was drawn.
 */
#include "ScreenLayout.h"

#include <algorithm>
#include <cmath>

#include "launch/Loading.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Ui.h"

namespace player {

// A null control, or one without an object, counts as hidden.
bool Shown(const plat::engine::Component* c) {
    return c && c->gameObject() && c->gameObject()->activeInHierarchy();
}
bool Shown(const plat::engine::GameObject* o) {
    return o && o->activeInHierarchy();
}

ScreenState TakeScreenState(const Game::Loading* loading) {
    ScreenState s;
    if (!loading) return s;
    const auto& c = loading->controls();
    if (Shown(c.lbl_Loading)) {
        s.labelShown = true;
        s.label = c.lbl_Loading->text();
        s.richText = c.lbl_Loading->richText;
    }
    if (Shown(c.slider_Progress)) {
        s.barShown = true;
        s.bar = c.slider_Progress->value();
        s.bytes = loading->DownloadBytesText();
    }
    s.login = Shown(c.wechatLogin);
    s.notice = Shown(c.wechatNotice);
    s.netError = Shown(c.netError);
    // Read even while the login panel is hidden, so a change of the tick alone makes a different
    // state.
    s.agreed = c.togAgree && c.togAgree->isOn();
    return s;
}

namespace screen {

Rgb BackgroundAt(int y) {
    // Row 0 gives 0 and row 539 gives 1; rows outside are clamped.
    const double t = std::clamp(static_cast<double>(y) / (kHeight - 1), 0.0, 1.0);
    auto mix = [t](uint8_t a, uint8_t b) {
        return static_cast<uint8_t>(std::lround(a + (b - a) * t));
    };
    return {mix(kBackgroundTop.r, kBackgroundBottom.r), mix(kBackgroundTop.g, kBackgroundBottom.g),
            mix(kBackgroundTop.b, kBackgroundBottom.b)};
}

int BarFillWidth(float value) {
    const float v = std::clamp(value, 0.0f, 1.0f);
    // The small addend keeps a product just below a whole pixel from losing it. A value of 0.5
    // fills 360 of 720.
    return static_cast<int>(std::floor(v * kBarTrack.w + 1e-3f));
}

// The order of these tests must match WindowView::Draw, or clicks would reach a covered panel.
std::vector<Target> Targets(const ScreenState& s) {
    if (s.netError) return {{kRetryButton, 'r'}};
    if (s.notice)
        return {{kAgreeButton, 'y'},
                {kDeclineButton, 'n'},
                {kNoticeUserLink, 'u'},
                {kNoticePrivacyLink, 'p'}};
    if (s.login)
        return {{kCheckbox, 'a'},
                {kAgreeText, 'a'},
                {kUserLink, 'u'},
                {kPrivacyLink, 'p'},
                {kLoginButton, 'l'}};
    return {};
}

std::optional<char> KeyAt(const ScreenState& state, int x, int y) {
    for (const auto& t : Targets(state))
        if (t.rect.Contains(x, y)) return t.key;
    return std::nullopt;
}

}  // namespace screen
}  // namespace player
