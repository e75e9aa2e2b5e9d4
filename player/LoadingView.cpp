#include "LoadingView.h"

#include <algorithm>
#include <cmath>

#include "Console.h"
#include "KeyInput.h"
#include "RichText.h"
#include "base/GameDefine.h"
#include "launch/Loading.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/TextFormat.h"
#include "platform/engine/Ui.h"

namespace player {

namespace {


// Whole percents: a fraction of a percent tells the user nothing and makes the
// text change width. Rounded down, so 100% means done.
std::string Percent(float value) {
    float p = std::clamp(value, 0.0f, 1.0f) * 100.0f;
    return std::to_string(static_cast<int>(std::floor(p + 1e-3f))) + "%";
}

constexpr int kBarWidth = 24;  // with the percent and the label: 80 columns

constexpr const char* kCyan = "\x1b[36m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kRed = "\x1b[31m";

}  // namespace

LoadingView::LoadingView(std::shared_ptr<Console> console, std::shared_ptr<KeyInput> keys,
                         Game::Loading* loading, Hooks hooks)
    : console_(std::move(console)),
      keys_(std::move(keys)),
      loading_(loading),
      hooks_(std::move(hooks)) {
    if (loading_ && loading_->gameObject()) loadingObject_ = loading_->gameObject()->Weak();
    // Without a terminal every value the bar takes gets its line, also several
    // in one frame (the check moves the bar in steps within a frame).
    if (loading_ && !console_->terminal())
        loading_->SetProgressListener([this](float) { OnProgress(); });
}

void LoadingView::OnProgress() {
    if (first_) {
        Render();
        return;
    }
    Snapshot s = Take();
    if (s.labelShown || s.barShown) console_->Line(PlainLoadingLine(s));
    last_.labelShown = s.labelShown;
    last_.label = s.label;
    last_.barShown = s.barShown;
    last_.bar = s.bar;
}

LoadingView::Snapshot LoadingView::Take() const {
    return TakeScreenState(Alive() ? loading_ : nullptr);
}

std::string LoadingView::PlainLoadingLine(const Snapshot& s) const {
    std::string line = "loading:";
    // Appended piece by piece: gcc 12 takes "literal" + temporary for an overlapping copy.
    if (s.barShown) {
        line += ' ';
        line += Percent(s.bar);
    }
    if (s.labelShown) {
        line += ' ';
        line += loading_->controls().lbl_Loading->PlainText();
    }
    return line;
}

std::string LoadingView::StatusLine(const Snapshot& s) const {
    if (!s.barShown && !s.labelShown) return {};
    std::string labelText;
    if (s.labelShown) {
        const auto* label = loading_->controls().lbl_Loading;
        labelText = label->richText ? RichTextToAnsi(label->text()) : label->text();
    }
    // The bar and the percent keep their width, so the fill never moves back
    // when the label's text grows; the console cuts what does not fit.
    std::string line;
    if (s.barShown) {
        float v = std::clamp(s.bar, 0.0f, 1.0f);
        int filled = static_cast<int>(std::floor(v * kBarWidth + 1e-3f));
        line += "\x1b[32m";
        for (int i = 0; i < kBarWidth; ++i) line += i < filled ? "\u2588" : "\u2591";
        line += "\x1b[0m ";
        std::string pct = Percent(s.bar);
        pct.insert(0, 4 - pct.size(), ' ');
        line += pct;
        if (s.labelShown) line += "  ";
    }
    line += labelText;
    return line;
}

void LoadingView::Say(const std::string& plain, const char* colour) {
    // The console drops the colour where it is off.
    console_->Line(colour ? std::string(colour) + plain + "\x1b[0m" : plain);
}

void LoadingView::Render() {
    Snapshot s = Take();
    if (!first_ && !forceRender_ && s == last_) return;
    forceRender_ = false;
    const Snapshot before = first_ ? Snapshot{} : last_;
    bool loadingChanged = first_ || s.labelShown != before.labelShown || s.label != before.label ||
                          s.barShown != before.barShown || s.bar != before.bar;
    first_ = false;
    last_ = s;

    if (s.netError != before.netError) {
        Say(s.netError ? "panel: network error (press r to retry)" : "panel: network error closed",
            s.netError ? kRed : nullptr);
        if (s.netError && hooks_.failureCause) {
            // Read whole: wrapped on a terminal, never cut.
            if (auto cause = hooks_.failureCause()) console_->LineWrapped("cause: " + *cause, kRed);
        }
        if (!s.netError && hooks_.panelClosed) hooks_.panelClosed();
    }
    if (s.login != before.login)
        Say(s.login ? std::string("panel: login [") + (s.agreed ? "x" : " ") +
                          "] I agree to the user agreement and the privacy policy "
                          "(a: agreement, l: log in, u: user agreement, p: privacy policy)"
                    : "panel: login closed",
            s.login ? kCyan : nullptr);
    if (s.notice != before.notice)
        Say(s.notice ? "panel: notice: please agree to the user agreement and the privacy "
                       "policy first (y: agree, n: decline, u: user agreement, p: privacy "
                       "policy)"
                     : "panel: notice closed",
            s.notice ? kYellow : nullptr);
    if (s.agreed != before.agreed && (s.login || before.login))
        Say(std::string("agreement: [") + (s.agreed ? "x" : " ") + "]", kCyan);

    if (console_->terminal()) {
        // While someone else asks on this terminal, the answer is typed on a clean line.
        if (inputOurs_)
            console_->SetStatus(StatusLine(s));
        else
            console_->HideStatus();
    } else if (loadingChanged && (s.labelShown || s.barShown)) {
        console_->Line(PlainLoadingLine(s));
    }
}

bool LoadingView::Alive() const {
    // The screen goes with the launcher scene when the game loads a scene of its own.
    return loading_ && !loadingObject_.expired() && !loading_->destroyed();
}

void LoadingView::HandleKey(char key) {
    if (!Alive()) return;
    const auto& c = loading_->controls();
    auto click = [&](plat::engine::Button* button, const char* what) {
        if (button && Shown(button)) {
            button->Click();
            return true;
        }
        Say(std::string("key ") + key + ": no " + what + " shown");
        return false;
    };
    bool notice = Shown(c.wechatNotice);
    bool login = Shown(c.wechatLogin);
    switch (key) {
        case 'r':
            click(c.btn_Retry, "network-error panel");
            break;
        case 'l':
            click(c.btn_Login, "login panel");
            break;
        case 'a':
            if (login && c.togAgree)
                c.togAgree->Click();
            else
                Say(std::string("key a: no login panel shown"));
            break;
        case 'y':
            click(c.btn_Agree, "notice panel");
            break;
        case 'n':
            click(c.btn_NoAgree, "notice panel");
            break;
        // The page opens in the app's web view; on the desktop the address is what
        // the user can follow.
        case 'p':
            if (click(notice ? c.btn_PrivateNotice : c.btn_Private, "login or notice panel"))
                Say("page: privacy policy " + Game::GameDefine::Privacy(), kCyan);
            break;
        case 'u':
            if (click(notice ? c.btn_UserNotice : c.btn_User, "login or notice panel"))
                Say("page: user agreement " + Game::GameDefine::UseURL(), kCyan);
            break;
        case 'q':
            if (hooks_.stop) hooks_.stop();
            break;
        default:
            break;  // white space and other keys: nothing
    }
}

void LoadingView::Press(char key) {
    if (!inputOurs_) return;
    HandleKey(key);
    Render();
}

void LoadingView::Update() {
    bool ours = !hooks_.inputAllowed || hooks_.inputAllowed();
    if (ours != inputOurs_) {
        inputOurs_ = ours;
        forceRender_ = true;
    }
    Render();
    if (!keys_ || !inputOurs_) return;
    keys_->Enable();
    for (char key : keys_->Poll()) {
        HandleKey(key);
        Render();
    }
}

}  // namespace player
