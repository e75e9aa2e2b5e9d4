// The player's presentation of the loading screen, on the manual clock: what a
// user reads on a pipe and on a terminal, and the keys that click the controls.
#include "LoadingView.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>

#include "Console.h"
#include "KeyInput.h"
#include "launch/GameEntry.h"
#include "launch/LauncherScene.h"
#include "launch/Loading.h"
#include "platform/engine/Engine.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Ui.h"

namespace {

// Drives the real screen and view through two pipes. A test changes the screen or types keys,
// advances a frame with Tick, then reads what the view wrote.
class LoadingViewTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(out), 0);
        ASSERT_EQ(::pipe(in), 0);
        ::fcntl(out[0], F_SETFL, O_NONBLOCK);
        engine = std::make_unique<plat::engine::Engine>();
        plat::engine::RegisterUiComponents();
        Game::Loading::RegisterType();
        // The launcher's loading screen.
        loading = engine->Instantiate(Game::LoadingScreenTemplate())->GetComponent<Game::Loading>();
        c = loading->controls();
    }
    void TearDown() override {
        // The engine goes first, while the pipe ends are still open, so its objects never outlive
        // the descriptors they work on.
        engine.reset();
        for (int fd : {out[0], out[1], in[0], in[1]})
            if (fd >= 0) ::close(fd);
    }
    // Both hooks read the fixture's members when called, so a test can change inputAllowed between
    // frames. The flag given to the console picks terminal or plain output without a real terminal
    // being there.
    void StartView(bool terminal) {
        console = std::make_shared<player::Console>(out[1], terminal);
        keys = std::make_shared<player::KeyInput>(in[0]);
        player::LoadingView::Hooks hooks;
        hooks.inputAllowed = [this] { return inputAllowed; };
        hooks.stop = [this] { stopped = true; };
        engine->CreateObject("PlayerConsole")
            ->AddComponent<player::LoadingView>(console, keys, loading, hooks);
        engine->Tick(0.02);  // Start of the screen and of the view
    }
    // Empties the pipe, so each call returns just what was written since the previous one. Tests
    // also call it to discard earlier text. The read end is non-blocking: once nothing is left,
    // read returns -1 and the loop ends instead of hanging.
    std::string Output() {
        std::string s;
        char buf[4096];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
        return s;
    }
    // The keys just wait in the pipe here. The view acts on them in a later Tick.
    void Type(const std::string& keysText) {
        ASSERT_EQ(::write(in[1], keysText.data(), keysText.size()), ssize_t(keysText.size()));
    }

    // The console writes to out[1] and the test reads out[0]. The test writes keys to in[1] and
    // KeyInput reads in[0].
    int out[2] = {-1, -1}, in[2] = {-1, -1};
    std::unique_ptr<plat::engine::Engine> engine;
    Game::Loading::Controls c;
    // Belongs to an object of the engine, so it must not be used after TearDown resets the engine.
    Game::Loading* loading = nullptr;
    std::shared_ptr<player::Console> console;
    std::shared_ptr<player::KeyInput> keys;
    bool inputAllowed = true;
    bool stopped = false;

    static std::string StripEscapesForTest(const std::string& s) { return player::StripEscapes(s); }
    static size_t Count(const std::string& s, const std::string& what) {
        size_t n = 0;
        // Steps past each match, so overlapping matches are not counted. `what` must not be empty:
        // the step would be zero and the loop would not end.
        for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + what.size())) ++n;
        return n;
    }
};

TEST_F(LoadingViewTest, PlainLinesForEveryBarValueAndEachPanel) {
    StartView(false);
    // Discards what the first frame printed, so the comparison below covers the new lines alone.
    Output();
    loading->SetLoading(0.2f);
    // Evaluated left to right in float, so 1 / 3 is no integer division: 0.4 + 0.0667 is 0.46667.
    // The leading percentage is cut to 46, not rounded to 47, while the label keeps its decimals.
    loading->SetLoading(0.4f + 0.2f * 1 / 3);  // two values in one frame: two lines
    loading->ShowError();
    engine->Tick(0.02);
    EXPECT_EQ(Output(),
              "loading: 20% Game is loading, please wait...(20%)\n"
              "loading: 46% Game is loading, please wait...(46.66667%)\n"
              "panel: network error (press r to retry)\n");
}

TEST_F(LoadingViewTest, KeysClickTheControlsOfTheShownPanel) {
    StartView(false);
    int retries = 0, logins = 0;
    c.btn_Retry->AddListener([&] { ++retries; });
    loading->ShowLogin([&] { ++logins; });
    engine->Tick(0.02);
    Output();

    Type("r\n");  // no error panel shown: nothing is clicked
    engine->Tick(0.02);
    EXPECT_EQ(retries, 0);
    EXPECT_NE(Output().find("key r: no network-error panel shown"), std::string::npos);

    Type("l\n");  // without agreement: the notice panel
    engine->Tick(0.02);
    EXPECT_TRUE(c.wechatNotice->activeSelf());
    // Both keys arrive in one frame and must be handled in order: y sets the agreement that l
    // needs. A login count of 1 also shows that the earlier l did not reach the callback.
    Type("y\nl\n");  // agree on the notice, then log in
    engine->Tick(0.02);
    EXPECT_TRUE(c.togAgree->isOn());
    EXPECT_EQ(logins, 1);
    std::string text = Output();
    EXPECT_NE(text.find("panel: notice"), std::string::npos) << text;
    EXPECT_NE(text.find("agreement: [x]"), std::string::npos) << text;

    loading->ShowError();
    engine->Tick(0.02);
    Type("r\n");
    engine->Tick(0.02);
    // One, not two: the r typed while no error panel was shown was dropped and not kept for later.
    EXPECT_EQ(retries, 1);
    EXPECT_FALSE(c.netError->activeSelf());  // the retry button hides the panel
    // No newline this time: a key counts as soon as it is read.
    Type("q");
    engine->Tick(0.02);
    EXPECT_TRUE(stopped);
}

TEST_F(LoadingViewTest, KeysWaitWhileTheInputIsSomeoneElses) {
    inputAllowed = false;  // the Java side asks its consent question
    StartView(false);
    int retries = 0;
    c.btn_Retry->AddListener([&] { ++retries; });
    loading->ShowError();
    Type("r\n");
    // Two frames pass to show that a blocked key is neither acted on nor thrown away, unlike a key
    // that has no matching panel.
    engine->Tick(0.02);
    engine->Tick(0.02);
    EXPECT_EQ(retries, 0);
    inputAllowed = true;  // the answer was given: the waiting key now counts
    engine->Tick(0.02);
    EXPECT_EQ(retries, 1);
}

TEST_F(LoadingViewTest, TerminalStatusLineShowsTheLabelColourAndHidesForAQuestion) {
    // Set before StartView, which already runs a frame of its own.
    inputAllowed = false;
    StartView(true);
    loading->SetLoading(0.6f);
    engine->Tick(0.02);
    EXPECT_EQ(Output().find("60%"), std::string::npos);  // nothing drawn under the question
    inputAllowed = true;
    engine->Tick(0.02);
    // The output before this was drained by the check above, so this text comes from the first
    // frame after the question alone.
    std::string text = Output();
    EXPECT_NE(text.find("\r\x1b[K"), std::string::npos) << text;  // redrawn in place
    EXPECT_NE(text.find("(\x1b[38;2;255;253;54m60%\x1b[0m)"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;  // one line, no scrolling
}

TEST_F(LoadingViewTest, TerminalBarKeepsItsWidthAndNeverFillsBackwards) {
    StartView(true);
    // Values whose label text grows by decimals must not shrink the bar.
    int lastFilled = -1;
    // Taken from the first value. Each later bar must have the same number of full and empty cells
    // together.
    size_t barCells = 0;
    // Shown as 40, 46, 53, 60 and 100 percent. The thirds have long labels such as 46.66667%,
    // which compete with the bar for the row.
    for (float v : {0.4f, 0.4f + 0.2f * 1 / 3, 0.4f + 0.2f * 2 / 3, 0.6f, 1.0f}) {
        loading->SetLoading(v);
        engine->Tick(0.02);
        std::string text = StripEscapesForTest(Output());
        // Starts after the last carriage return, so only the final redraw is counted. Without one,
        // rfind gives npos, and npos + 1 wraps to 0, which takes the whole text.
        std::string line = text.substr(text.rfind('\r') + 1);
        size_t full = Count(line, "\u2588"), empty = Count(line, "\u2591");
        if (barCells == 0) barCells = full + empty;
        EXPECT_EQ(full + empty, barCells) << line;
        EXPECT_GE(int(full), lastFilled) << line;
        lastFilled = int(full);
        // The small addition keeps a product that lands just below a whole number from being cut
        // to one percent less.
        std::string pct = std::to_string(int(v * 100 + 1e-3f)) + "%";
        // The space before and the label after pin the match to the whole percentage, so a bar
        // showing 146% could not pass for 46%.
        EXPECT_NE(line.find(" " + pct + "  Game"), std::string::npos) << line;
    }
    EXPECT_EQ(lastFilled, int(barCells));  // 100% is a full bar
}

TEST_F(LoadingViewTest, WithoutColourNoEscapeReachesTheOutput) {
    console = std::make_shared<player::Console>(out[1], player::ConsoleStyle{true, false});
    keys = std::make_shared<player::KeyInput>(in[0]);
    // Empty hooks: the view must run when none of its callbacks is set.
    engine->CreateObject("PlayerConsole")
        ->AddComponent<player::LoadingView>(console, keys, loading, player::LoadingView::Hooks{});
    engine->Tick(0.02);
    loading->SetLoading(0.5f);
    loading->ShowError();
    engine->Tick(0.02);
    std::string text = Output();
    // Only the in-place redraw remains, no colour.
    EXPECT_EQ(text.find("\x1b[3"), std::string::npos) << text;
    // Checked apart from the colour codes above, since a lone reset would not match them.
    EXPECT_EQ(text.find("\x1b[0m"), std::string::npos) << text;
    // Shows that the text was really written, so the missing escapes are not just due to empty
    // output.
    EXPECT_NE(text.find("panel: network error (press r to retry)"), std::string::npos) << text;
}

TEST_F(LoadingViewTest, TheRecordedCauseIsPrintedBesideThePanelAndForgottenOnRetry) {
    console = std::make_shared<player::Console>(out[1], false);
    keys = std::make_shared<player::KeyInput>(in[0]);
    std::optional<std::string> cause = "key: bundle /data/Android: cannot decrypt";
    player::LoadingView::Hooks hooks;
    // Reads the variable at each call, so the view sees the cause as it stands when a panel is
    // shown.
    hooks.failureCause = [&] { return cause; };
    hooks.panelClosed = [&] { cause.reset(); };
    engine->CreateObject("PlayerConsole")->AddComponent<player::LoadingView>(console, keys, loading, hooks);
    engine->Tick(0.02);
    Output();
    loading->ShowError();
    engine->Tick(0.02);
    EXPECT_EQ(Output(),
              "panel: network error (press r to retry)\n"
              "cause: key: bundle /data/Android: cannot decrypt\n");
    Type("r");
    engine->Tick(0.02);
    // The retry hid the panel and panelClosed cleared the cause.
    EXPECT_FALSE(cause);
    loading->ShowError();  // the retry failed again, with nothing recorded this time
    engine->Tick(0.02);
    // Covers two frames, the one that closed the first panel and the one that showed the second,
    // so a stale cause in either would be found.
    std::string text = Output();
    EXPECT_NE(text.find("panel: network error closed\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("cause:"), std::string::npos) << text;
}

// On a terminal (80 columns here: a pipe has no size) the cause is wrapped, never cut.
TEST_F(LoadingViewTest, OnATerminalTheCauseIsWrappedWhole) {
    console = std::make_shared<player::Console>(out[1], player::ConsoleStyle{true, false});
    keys = std::make_shared<player::KeyInput>(in[0]);
    std::string detail = "http://127.0.0.1:1/res/Version.txt: the signature";
    // Makes the whole cause over 200 characters long, which needs at least three rows.
    for (int i = 0; i < 6; ++i) detail += " does not match the list";
    player::LoadingView::Hooks hooks;
    hooks.failureCause = [&] { return std::optional<std::string>("server-content: " + detail); };
    engine->CreateObject("PlayerConsole")->AddComponent<player::LoadingView>(console, keys, loading, hooks);
    engine->Tick(0.02);
    loading->ShowError();
    engine->Tick(0.02);
    std::string text = StripEscapesForTest(Output());
    std::string joined;
    size_t at = text.find("cause: ");
    ASSERT_NE(at, std::string::npos) << text;
    std::istringstream lines(text.substr(at));
    for (std::string line; std::getline(lines, line);) {
        // An in-place redraw may precede the text on the same line, so only what follows the last
        // carriage return is compared.
        if (size_t cr = line.rfind('\r'); cr != std::string::npos) line = line.substr(cr + 1);
        // Rows of the cause start with its label or with the two-space indent. The first row with
        // neither ends it.
        if (line.rfind("cause: ", 0) != 0 && line.rfind("  ", 0) != 0) break;
        // One less than the 80 columns. The text is ASCII, so bytes and columns agree.
        EXPECT_LE(line.size(), 79u) << line;
        // Takes off the indent and puts back the one space each break used up. The result equals
        // the original only if the wrap broke at spaces and lost nothing.
        joined += (joined.empty() ? "" : " ") + line.substr(line.rfind("  ", 0) == 0 ? 2 : 0);
    }
    EXPECT_EQ(joined, "cause: server-content: " + detail);
}

}  // namespace
