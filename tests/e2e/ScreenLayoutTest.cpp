// The window's layout: a click stands for the key of the element it meets on
// the top panel, and for nothing elsewhere.
#include "ScreenLayout.h"

#include <gtest/gtest.h>

namespace {

using namespace player::screen;
using player::ScreenState;

ScreenState With(bool login, bool notice, bool netError) {
    ScreenState s;
    s.login = login;
    s.notice = notice;
    s.netError = netError;
    return s;
}

TEST(ScreenLayout, AClickMeetsTheElementsOfTheTopPanelOnly) {
    struct Case {
        const char* what;
        ScreenState state;
        Rect at;
        std::optional<char> key;
    } cases[] = {
        {"checkbox", With(true, false, false), kCheckbox, 'a'},
        {"agreement text", With(true, false, false), kAgreeText, 'a'},
        {"user agreement", With(true, false, false), kUserLink, 'u'},
        {"privacy policy", With(true, false, false), kPrivacyLink, 'p'},
        {"log in", With(true, false, false), kLoginButton, 'l'},
        {"agree", With(true, true, false), kAgreeButton, 'y'},
        {"decline", With(true, true, false), kDeclineButton, 'n'},
        {"notice's privacy link", With(true, true, false), kNoticePrivacyLink, 'p'},
        // The notice panel covers the login panel's button.
        {"login button under the notice", With(true, true, false), kLoginButton, std::nullopt},
        {"retry", With(false, false, true), kRetryButton, 'r'},
        {"retry over the login panel", With(true, false, true), kRetryButton, 'r'},
        {"checkbox under the error panel", With(true, false, true), kCheckbox, std::nullopt},
        {"no panel", With(false, false, false), kLoginButton, std::nullopt},
        {"the bar", With(true, false, false), kBarTrack, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeyAt(c.state, c.at.CentreX(), c.at.CentreY()), c.key) << c.what;
    }
    // The edges: the first pixel belongs to the element, the one past it does not.
    ScreenState login = With(true, false, false);
    EXPECT_EQ(KeyAt(login, kLoginButton.x, kLoginButton.y), 'l');
    EXPECT_EQ(KeyAt(login, kLoginButton.x + kLoginButton.w, kLoginButton.y), std::nullopt);
}

TEST(ScreenLayout, BarFillAndBackground) {
    EXPECT_EQ(BarFillWidth(0), 0);
    EXPECT_EQ(BarFillWidth(1), kBarTrack.w);
    EXPECT_EQ(BarFillWidth(0.5f), kBarTrack.w / 2);
    EXPECT_EQ(BarFillWidth(-1), 0);
    EXPECT_EQ(BarFillWidth(2), kBarTrack.w);
    EXPECT_EQ(BackgroundAt(0), kBackgroundTop);
    EXPECT_EQ(BackgroundAt(kHeight - 1), kBackgroundBottom);
}

}  // namespace
