/*
 * Drives coroutine tasks through a real engine by calling Tick by hand and checks in which frame
 * they start, resume, finish and free their locals. A task body runs when it is called, up to its
 * first wait; after that it moves only when it has been given to a component with StartCoroutine
 * and the engine ticks. What happened is read from a journal of strings, from counters and frame
 * numbers set by the bodies, or from captured log entries. Task bodies mostly capture the test's
 * locals by reference, so those locals have to live as long as the task can still run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/engine/Engine.h"
#include "platform/engine/Log.h"

using namespace plat::engine;
using ::testing::ElementsAre;

namespace {

using Journal = std::vector<std::string>;

// Writes its text when destroyed. Placed as a local in a coroutine body, it makes the moment the
// coroutine's locals are freed visible in the journal, including when the body never reaches its
// end. The journal is held by pointer and must outlive the marker.
struct Marker {
    Journal* journal;
    std::string text;
    ~Marker() { journal->push_back(text); }
};

// Adds nothing to Component; tasks need some component to own them. The logging test expects this
// class name in the error line, so renaming it breaks that check.
class Host : public Component {};

// Notes the frame of each step, so tests can say exactly when a task ran.
FrameTask Steps(Engine& e, Journal& j, std::string tag) {
    // The tag is a by-value parameter and so lives in the coroutine's own frame across the waits.
    // The engine and journal are references and must outlive the task.
    j.push_back(tag + " begin f" + std::to_string(e.FrameCount()));
    co_await NextFrame{};
    j.push_back(tag + " next f" + std::to_string(e.FrameCount()));
    co_await NextFrame{};
    j.push_back(tag + " end f" + std::to_string(e.FrameCount()));
}

TEST(FrameTask, StartsEagerlyAndRunsToItsFirstWait) {
    Journal j;
    Engine engine;
    // No host and no Tick are involved yet, so the one journal entry can only come from the call
    // itself.
    FrameTask t = Steps(engine, j, "t");
    EXPECT_THAT(j, ElementsAre("t begin f0"));
    EXPECT_FALSE(t.Done());
}

TEST(FrameTask, TaskWithoutWaitIsDoneAtOnceAndNeedsNoHost) {
    Engine engine;
    int runs = 0;
    auto body = [&]() -> FrameTask {
        ++runs;
        co_return;
    };
    FrameTask t = body();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(t.Done());
    // The task is already done when the host gets it. The tick that follows must neither resume it
    // nor run the body again, so runs stays at 1.
    engine.CreateObject("H")->AddComponent<Host>()->StartCoroutine(std::move(t));
    engine.Tick(0.1);
    EXPECT_EQ(runs, 1);
}

TEST(FrameTask, NextFrameResumesInTheFollowingFramesResumeStep) {
    Journal j;
    Engine engine;
    Host* host = engine.CreateObject("H")->AddComponent<Host>();
    host->StartCoroutine(Steps(engine, j, "a"));  // between frames 0 and 1
    engine.Tick(0.1);
    class Spawner : public Component {
      public:
        Journal* j = nullptr;
        void Update() override {
            // Update is called on later frames too; comparing with one exact frame number starts a
            // single "b" instead of one a frame.
            if (engine().FrameCount() == 2) StartCoroutine(Steps(engine(), *j, "b"));
        }
    };
    // Started inside frame 2's Update: its first resumption is frame 3, not frame 2's resume step.
    engine.CreateObject("S")->AddComponent<Spawner>()->j = &j;
    engine.Tick(0.1);
    engine.Tick(0.1);
    engine.Tick(0.1);
    engine.Tick(0.1);
    // "b begin f2" stands before "a end f2" because components update before waiting tasks are
    // resumed within a frame. Five ticks have run by now, one more than the last entry needs, so
    // an extra resumption would show up here.
    EXPECT_THAT(j, ElementsAre("a begin f0", "a next f1", "b begin f2", "a end f2", "b next f3",
                               "b end f4"));
}

TEST(FrameTask, WaitForSecondsCountsScaledGameTime) {
    Engine engine;
    engine.SetTimeScale(0.5f);
    int64_t resumedAt = -1;
    auto body = [&]() -> FrameTask {
        // Needs 1.0 / 0.125 = 8 frames of scaled time; counted in unscaled time the wait would end
        // in frame 4. These numbers are exact in binary, so rounding plays no part here.
        co_await WaitForSeconds{1.0f};
        resumedAt = engine.FrameCount();
    };
    engine.CreateObject("H")->AddComponent<Host>()->StartCoroutine(body());
    for (int i = 0; i < 12; ++i) engine.Tick(0.25);  // game time advances 0.125 per frame
    EXPECT_EQ(resumedAt, 8);
}

TEST(FrameTask, WaitForSecondsHitsItsFrameDespiteRounding) {
    Engine engine;
    int64_t resumedAt = -1;
    auto body = [&]() -> FrameTask {
        // As a float 0.3 is about 0.300000012, while three ticks of 0.1 add up to about
        // 0.30000000000000004 as doubles. A bare "elapsed >= wait" would therefore miss frame 3
        // and resume in frame 4.
        co_await WaitForSeconds{0.3f};
        resumedAt = engine.FrameCount();
    };
    engine.CreateObject("H")->AddComponent<Host>()->StartCoroutine(body());
    for (int i = 0; i < 5; ++i) engine.Tick(0.1);
    EXPECT_EQ(resumedAt, 3);
}

TEST(FrameTask, WaitForZeroSecondsStillWaitsOneFrame) {
    Engine engine;
    engine.Tick(0.1);
    int64_t resumedAt = -1;
    class Starter : public Component {
      public:
        int64_t* out = nullptr;
        void Start() override {
            // Captures nothing on purpose: captures live in the lambda object, which is gone once
            // Start returns, while the coroutine resumes a frame later. Parameters are kept in the
            // coroutine frame, so the pointer and the engine reference stay usable.
            auto body = [](Engine& e, int64_t* o) -> FrameTask {
                co_await WaitForSeconds{0};
                *o = e.FrameCount();
            };
            StartCoroutine(body(engine(), out));
        }
    };
    engine.CreateObject("H")->AddComponent<Starter>()->out = &resumedAt;
    engine.Tick(0.1);  // frame 2: Start starts the task
    // Start ran during this tick, yet the zero wait did not end in the same frame's resume step.
    EXPECT_EQ(resumedAt, -1);
    engine.Tick(0.1);
    EXPECT_EQ(resumedAt, 3);
}

TEST(FrameTask, WaitUntilPollsOncePerFrame) {
    Engine engine;
    int polls = 0;
    bool flag = false;
    bool done = false;
    auto body = [&]() -> FrameTask {
        // The condition is asked once in a tick and not when the wait begins, or two ticks would
        // give 3 polls. The third tick polls, gets true and resumes the body in that same frame;
        // the fourth finds no task left to poll, so the count stays at 3.
        co_await WaitUntil{[&] {
            ++polls;
            return flag;
        }};
        done = true;
    };
    engine.CreateObject("H")->AddComponent<Host>()->StartCoroutine(body());
    engine.Tick(0.1);
    engine.Tick(0.1);
    EXPECT_EQ(polls, 2);
    flag = true;
    engine.Tick(0.1);
    EXPECT_TRUE(done);
    engine.Tick(0.1);
    EXPECT_EQ(polls, 3);
}

TEST(FrameTask, AwaitingAnInnerTaskResumesWhenItEnds) {
    Journal j;
    Engine engine;
    auto outer = [&]() -> FrameTask {
        j.push_back("outer begin");
        // The inner task has already run to its first wait when the outer one starts waiting for
        // it, which is why "inner begin f0" appears before any tick. Only the outer task is given
        // to the host; the inner one advances through it.
        co_await Steps(engine, j, "inner");
        j.push_back("outer after inner f" + std::to_string(engine.FrameCount()));
    };
    engine.CreateObject("H")->AddComponent<Host>()->StartCoroutine(outer());
    for (int i = 0; i < 4; ++i) engine.Tick(0.1);
    EXPECT_THAT(j, ElementsAre("outer begin", "inner begin f0", "inner next f1", "inner end f2",
                               "outer after inner f2"));
}

// Inner tasks with waits of each kind, one and two levels deep: the outer task resumes
// in the frame its inner one ended, never earlier, and never while the inner one waits.
TEST(FrameTask, AnOuterTaskResumesOnlyInTheFrameItsInnerTaskEnded) {
    struct Step {
        enum Kind { Next, Seconds, Nested } kind;
        float seconds = 0;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;  // the inner task's waits, in order
        int64_t endFrame;         // at 0.1 s a frame
    };
    // The end frame is the sum of the waits. For the sequence: NextFrame ends in frame 1, 0.3 s
    // takes three more frames to 4, the nested 0.1 s ends in 5 and the last NextFrame in 6. A wait
    // of 0.35 s is not over at 0.3 and so ends in frame 4.
    const Case cases[] = {
        {"next frame", {{Step::Next}}, 1},
        {"wait for seconds", {{Step::Seconds, 0.35f}}, 4},
        {"a nested task that waits seconds", {{Step::Nested, 0.2f}}, 2},
        {"a sequence", {{Step::Next}, {Step::Seconds, 0.3f}, {Step::Nested, 0.1f}, {Step::Next}}, 6},
        {"zero seconds, then a nested zero", {{Step::Seconds, 0}, {Step::Nested, 0}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Journal j;
        Engine engine;
        bool innerEnded = false;
        auto innermost = [&](float seconds) -> FrameTask {
            co_await WaitForSeconds{seconds};
            j.push_back("innermost f" + std::to_string(engine.FrameCount()));
        };
        auto inner = [&]() -> FrameTask {
            for (const Step& step : c.steps) {
                if (step.kind == Step::Next) co_await NextFrame{};
                if (step.kind == Step::Seconds) co_await WaitForSeconds{step.seconds};
                if (step.kind == Step::Nested) co_await innermost(step.seconds);
                j.push_back("inner step f" + std::to_string(engine.FrameCount()));
            }
            innerEnded = true;
            j.push_back("inner end f" + std::to_string(engine.FrameCount()));
        };
        auto outer = [&]() -> FrameTask {
            co_await inner();
            EXPECT_TRUE(innerEnded);
            j.push_back("outer after f" + std::to_string(engine.FrameCount()));
        };
        engine.CreateObject("H")->AddComponent<Host>()->StartCoroutine(outer());
        // Twice the largest end frame in the table, so a late or repeated resumption still lands
        // in the journal.
        for (int i = 0; i < 12; ++i) engine.Tick(0.1);
        // The checks below index from the back and would read outside the vector if fewer than two
        // entries were written.
        ASSERT_GE(j.size(), 2u);
        const std::string end = std::to_string(c.endFrame);
        EXPECT_EQ(j[j.size() - 2], "inner end f" + end);
        EXPECT_EQ(j.back(), "outer after f" + end);
        // Counts entries that begin with "outer": the outer body must go on exactly once, even
        // though ticks continue after it ended.
        EXPECT_EQ(std::count_if(j.begin(), j.end(),
                                [](const std::string& s) { return s.rfind("outer", 0) == 0; }),
                  1);
    }
}

// An inner task runs inside its outer task's wait check; stopping the host's tasks from
// there ends both at the inner one's next wait, as from a task's own body.
TEST(FrameTask, StopAllCoroutinesFromInsideAnInnerTaskEndsBothAtItsNextWait) {
    Journal j;
    Engine engine;
    Host* host = engine.CreateObject("H")->AddComponent<Host>();
    auto inner = [&]() -> FrameTask {
        Marker m{&j, "inner locals gone"};
        co_await NextFrame{};
        // Called while the inner body is running, so its frame cannot be freed yet. The body goes
        // on to its next co_await, and there both tasks end, the inner one's locals first.
        host->StopAllCoroutines();
        j.push_back("inner still running until its wait");
        co_await NextFrame{};
        j.push_back("never");
    };
    auto outer = [&]() -> FrameTask {
        Marker m{&j, "outer locals gone"};
        co_await inner();
        j.push_back("never either");
    };
    host->StartCoroutine(outer());
    for (int i = 0; i < 3; ++i) engine.Tick(0.1);
    EXPECT_THAT(j, ElementsAre("inner still running until its wait", "inner locals gone",
                               "outer locals gone"));
}

TEST(FrameTask, DestroyingTheHostObjectEndsItsTasksAndFreesTheirLocals) {
    Journal j;
    Engine engine;
    GameObject* parent = engine.CreateObject("Parent");
    Host* host = engine.CreateObject("Child", parent)->AddComponent<Host>();
    auto body = [&]() -> FrameTask {
        Marker m{&j, "locals gone"};
        // The loop has no exit, so the marker can only fire when the coroutine frame itself is
        // destroyed.
        for (;;) {
            co_await NextFrame{};
            j.push_back("tick");
        }
    };
    host->StartCoroutine(body());
    engine.Tick(0.1);
    engine.Destroy(parent);  // the host's object goes with its parent
    // Destroy does not take effect at once: the locals are still alive here. The next tick frees
    // them without resuming the task, so no second "tick" is written.
    EXPECT_THAT(j, ElementsAre("tick"));
    engine.Tick(0.1);
    EXPECT_THAT(j, ElementsAre("tick", "locals gone"));
    engine.Tick(0.1);
    EXPECT_THAT(j, ElementsAre("tick", "locals gone"));
}

TEST(FrameTask, DestroyingOnlyTheHostComponentEndsItsTasks) {
    // Declared before the engine so that it is destroyed after it. The "other" task is still
    // waiting when the test ends, and its marker needs a live journal whenever it fires.
    Journal j;
    Engine engine;
    GameObject* o = engine.CreateObject("O");
    Host* host = o->AddComponent<Host>();
    Host* other = o->AddComponent<Host>();
    auto body = [&](std::string tag) -> FrameTask {
        Marker m{&j, tag + " gone"};
        for (;;) co_await NextFrame{};
    };
    host->StartCoroutine(body("host"));
    other->StartCoroutine(body("other"));
    engine.Destroy(host);
    engine.Tick(0.1);
    EXPECT_THAT(j, ElementsAre("host gone"));
    EXPECT_EQ(o->components().size(), 1u);
}

TEST(FrameTask, StopAllCoroutinesFromInsideTheTaskEndsItAtItsNextWait) {
    Journal j;
    Engine engine;
    Host* host = engine.CreateObject("H")->AddComponent<Host>();
    auto body = [&]() -> FrameTask {
        Marker m{&j, "locals gone"};
        co_await NextFrame{};
        // Stopping does not unwind the running body; the push after it still happens, and the
        // locals go when the next wait is reached, within the first tick.
        host->StopAllCoroutines();
        j.push_back("still running until the wait");
        co_await NextFrame{};
        j.push_back("never");
    };
    host->StartCoroutine(body());
    engine.Tick(0.1);
    engine.Tick(0.1);
    EXPECT_THAT(j, ElementsAre("still running until the wait", "locals gone"));
}

TEST(FrameTask, ExceptionIsLoggedAndEndsOnlyThatTask) {
    ScopedLogCapture log;
    Journal j;
    Engine engine;
    Host* host = engine.CreateObject("H")->AddComponent<Host>();
    auto failing = [&]() -> FrameTask {
        Marker m{&j, "failing locals gone"};
        co_await NextFrame{};
        throw std::runtime_error("task broke");
    };
    auto steady = [&]() -> FrameTask {
        for (int i = 0; i < 3; ++i) {
            co_await NextFrame{};
            j.push_back("steady " + std::to_string(i));
        }
    };
    // Started before the steady task, so it resumes first in frame 1 and its locals are gone
    // before "steady 0" is written.
    host->StartCoroutine(failing());
    host->StartCoroutine(steady());
    for (int i = 0; i < 4; ++i) engine.Tick(0.1);
    EXPECT_THAT(j, ElementsAre("failing locals gone", "steady 0", "steady 1", "steady 2"));
    auto entries = log->Entries();
    ASSERT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const LogEntry& e) {
                                return e.level == LogLevel::Error &&
                                       e.message.find("task broke") != std::string::npos;
                            }),
              1);
    EXPECT_TRUE(log->ContainsSubstring("Host on 'H'"));  // the log line names the host
}

TEST(FrameTask, ExceptionBeforeTheFirstWaitIsLoggedInTheCreatingCall) {
    ScopedLogCapture log;
    Engine engine;
    auto body = []() -> FrameTask {
        throw std::runtime_error("failed at once");
        // Never reached, but its presence makes the lambda a coroutine. Without it this would be
        // an ordinary function and the exception would leave the call instead of going to the log.
        co_return;
    };
    FrameTask t = body();
    EXPECT_TRUE(t.Done());
    EXPECT_TRUE(log->ContainsSubstring("failed at once"));
    engine.CreateObject("H")->AddComponent<Host>()->StartCoroutine(std::move(t));
    engine.Tick(0.1);
}

TEST(FrameTask, ThrowingWaitConditionIsLoggedAndEndsTheTask) {
    ScopedLogCapture log;
    Journal j;
    Engine engine;
    auto body = [&]() -> FrameTask {
        Marker m{&j, "gone"};
        // The return type is spelled out because a lambda that only throws would otherwise be
        // deduced to return void, not bool.
        co_await WaitUntil{[]() -> bool { throw std::runtime_error("bad condition"); }};
        j.push_back("never");
    };
    engine.CreateObject("H")->AddComponent<Host>()->StartCoroutine(body());
    engine.Tick(0.1);
    EXPECT_THAT(j, ElementsAre("gone"));
    EXPECT_TRUE(log->ContainsSubstring("bad condition"));
}

}  // namespace
