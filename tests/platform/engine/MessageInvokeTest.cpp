/*
 * Exercises two ways of calling a component's method by name. PostMessage queues a call for a
 * named object and may be used from other threads, while Invoke asks a component to call its own
 * method after a delay in game time. Both are carried out inside Tick, where handlers write to a
 * journal that shows what ran and in which order. Failures go to the log and do not reach the code
 * that made the request.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/engine/Engine.h"
#include "platform/engine/Log.h"

using namespace plat::engine;
using ::testing::ElementsAre;

namespace {

using Journal = std::vector<std::string>;

// Registers its handlers in the constructor, before any message can be addressed to it. The
// lambdas capture this, so they are valid for as long as the component stays where it is.
class Receiver : public Component {
  public:
    Receiver(Journal* j, std::string tag) : j_(j), tag_(std::move(tag)) {
        ExposeMessage("OnMsg", [this](const std::string& payload) {
            j_->push_back(tag_ + " " + payload);
            threads.push_back(std::this_thread::get_id());
        });
        ExposeMethod(
            "Fire", [this] { j_->push_back(tag_ + " Fire t=" + std::to_string(engine().Time())); });
        ExposeMethod("Second", [this] { j_->push_back(tag_ + " Second"); });
    }
    // Gets one entry per OnMsg call, so a test can check which thread ran the handler.
    std::vector<std::thread::id> threads;

  private:
    // Not owned. The tests declare the journal before the engine, so it outlives the component.
    Journal* j_;
    std::string tag_;
};

TEST(NativeMessage, PostedFromAnotherThreadArrivesOnTheMainThreadInOrder) {
    Journal j;
    Engine engine;
    auto* receiver = engine.CreateObject("Receiver")->AddComponent<Receiver>(&j, "r");
    std::thread sender([&] {
        // Current() is called on the sending thread and must still find the engine that the test
        // thread created.
        for (const char* p : {"1", "2", "3"}) Engine::Current().PostMessage("Receiver", "OnMsg", p);
    });
    // After the join all three messages have been posted, so an empty journal proves that posting
    // does not run the handler.
    sender.join();
    EXPECT_TRUE(j.empty());  // only between frames
    engine.Tick(0.1);
    EXPECT_THAT(j, ElementsAre("r 1", "r 2", "r 3"));
    for (auto id : receiver->threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(NativeMessage, GoesToTheFirstComponentThatHasTheMethodOfTheNamedObject) {
    Journal j;
    Engine engine;
    GameObject* other = engine.CreateObject("Other");
    other->AddComponent<Receiver>(&j, "other");
    GameObject* target = engine.CreateObject("Target");
    class Plain : public Component {};
    // Has no OnMsg and must be passed over. The search then ends at "first", and "second" gets
    // nothing although it exposes the same name.
    target->AddComponent<Plain>();
    target->AddComponent<Receiver>(&j, "first");
    target->AddComponent<Receiver>(&j, "second");
    engine.PostMessage("Target", "OnMsg", "x");
    engine.Tick(0.1);
    EXPECT_THAT(j, ElementsAre("first x"));
}

TEST(NativeMessage, MessagePostedDuringAFrameWaitsForTheNextOne) {
    Journal j;
    Engine engine;
    engine.CreateObject("Receiver")->AddComponent<Receiver>(&j, "r");
    class Poster : public Component {
      public:
        void Update() override {
            // Posted once, in the Update of frame 1. It arrives in frame 2, so a handler's effects
            // never show up in the middle of the frame that sent the message.
            if (engine().FrameCount() == 1) engine().PostMessage("Receiver", "OnMsg", "late");
        }
    };
    engine.CreateObject("P")->AddComponent<Poster>();
    engine.Tick(0.1);
    EXPECT_TRUE(j.empty());
    engine.Tick(0.1);
    EXPECT_THAT(j, ElementsAre("r late"));
}

TEST(NativeMessage, UnknownObjectOrMethodIsLoggedAndNothingElseHappens) {
    ScopedLogCapture log;
    Journal j;
    Engine engine;
    engine.CreateObject("Receiver")->AddComponent<Receiver>(&j, "r");
    GameObject* hidden = engine.CreateObject("Hidden");
    hidden->AddComponent<Receiver>(&j, "hidden");
    // An inactive object counts as absent: the second row expects the same wording as for a name
    // that does not exist.
    hidden->SetActive(false);

    struct Row {
        std::string object, method, expectedLog;
    };
    const std::vector<Row> rows = {
        {"Nobody", "OnMsg", "Native message 'OnMsg': no active object named 'Nobody'"},
        {"Hidden", "OnMsg", "Native message 'OnMsg': no active object named 'Hidden'"},
        {"Receiver", "NoSuch", "Native message: object 'Receiver' has no method 'NoSuch'"},
    };
    for (const auto& row : rows) {
        // Starts each row with an empty log, so the count of one entry below belongs to that row.
        log->Clear();
        engine.PostMessage(row.object, row.method, "p");
        engine.Tick(0.1);
        auto entries = log->Entries();
        ASSERT_EQ(entries.size(), 1u) << row.object << "." << row.method;
        EXPECT_EQ(entries[0].level, LogLevel::Error);
        EXPECT_EQ(entries[0].message, row.expectedLog);
    }
    EXPECT_TRUE(j.empty());
}

TEST(NativeMessage, ThrowingHandlerIsLoggedAndLaterMessagesStillArrive) {
    ScopedLogCapture log;
    Journal j;
    Engine engine;
    class Bad : public Component {
      public:
        Bad() {
            ExposeMessage("Boom",
                          [](const std::string&) { throw std::runtime_error("handler broke"); });
        }
    };
    engine.CreateObject("Bad")->AddComponent<Bad>();
    engine.CreateObject("Receiver")->AddComponent<Receiver>(&j, "r");
    engine.PostMessage("Bad", "Boom", "");
    // Queued behind the throwing message and due in the same Tick, so the exception must be caught
    // per message and not around the whole queue.
    engine.PostMessage("Receiver", "OnMsg", "after");
    engine.Tick(0.1);
    EXPECT_TRUE(log->ContainsSubstring("handler broke"));
    EXPECT_THAT(j, ElementsAre("r after"));
}

// Answers by name without a table, as components of loaded script code do.
class ScriptLike : public Component {
  public:
    // With announces false the component still handles "OnScript" but does not admit to it in
    // HasScriptMethod.
    explicit ScriptLike(Journal* j, bool announces) : j_(j), announces_(announces) {}
    // The return value tells the caller whether the name was handled. Other names go to the base
    // class, so methods registered there stay reachable. A call without an argument is noted as
    // "-".
    bool CallMethod(std::string_view method, const std::optional<std::string>& arg) override {
        if (method != "OnScript") return Component::CallMethod(method, arg);
        j_->push_back(std::string(announces_ ? "announced " : "silent ") + arg.value_or("-"));
        return true;
    }

  protected:
    // Answers without running anything, which lets the engine choose a receiver before it calls
    // one.
    bool HasScriptMethod(std::string_view method) const override {
        return announces_ && method == "OnScript";
    }

  private:
    Journal* j_;
    bool announces_;
};

TEST(NativeMessage, ReachesComponentsThatAnswerThroughCallMethod) {
    ScopedLogCapture log;
    Journal j;
    Engine engine;
    GameObject* silentOnly = engine.CreateObject("SilentOnly");
    silentOnly->AddComponent<ScriptLike>(&j, false);
    GameObject* both = engine.CreateObject("Both");
    both->AddComponent<ScriptLike>(&j, false);
    both->AddComponent<ScriptLike>(&j, true);  // says it has the method: preferred
    engine.PostMessage("SilentOnly", "OnScript", "1");
    engine.PostMessage("Both", "OnScript", "2");
    engine.PostMessage("Both", "Other", "3");
    engine.Tick(0.1);
    // When no component announces the method, the engine tries CallMethod on them, hence "silent
    // 1". On Both the announcing component wins although the silent one was added first.
    EXPECT_THAT(j, ElementsAre("silent 1", "announced 2"));
    EXPECT_TRUE(log->Contains("Native message: object 'Both' has no method 'Other'"));
}

TEST(Invoke, RunsTheNamedMethodAfterTheDelayInGameTime) {
    struct Row {
        float timeScale;
        float delay;
        int64_t expectedFrame;
    };
    // Game time grows by 0.1 per frame at scale 1 and by 0.05 at scale 0.5, so a delay of 0.2
    // falls due in frame 2 or 4. A delay of 0 is due in the first frame. Widened to double, 0.2f
    // lies slightly above 0.2, so the due check needs the same tolerance as a timed wait.
    for (const Row row : {Row{1.0f, 0.2f, 2}, Row{0.5f, 0.2f, 4}, Row{1.0f, 0.0f, 1}}) {
        Journal j;
        Engine engine;
        engine.SetTimeScale(row.timeScale);
        auto* r = engine.CreateObject("R")->AddComponent<Receiver>(&j, "r");
        r->Invoke("Fire", row.delay);
        int64_t firedAt = -1;
        // Stops at the first firing; the limit of ten frames keeps a call that never comes from
        // looping forever.
        for (int i = 0; i < 10 && firedAt < 0; ++i) {
            engine.Tick(0.1);
            if (!j.empty()) firedAt = engine.FrameCount();
        }
        EXPECT_EQ(firedAt, row.expectedFrame)
            << "scale " << row.timeScale << " delay " << row.delay;
        EXPECT_EQ(j.size(), 1u);
    }
}

TEST(Invoke, DueInvocationsRunInDueTimeThenRequestOrder) {
    Journal j;
    Engine engine;
    auto* a = engine.CreateObject("A")->AddComponent<Receiver>(&j, "a");
    auto* b = engine.CreateObject("B")->AddComponent<Receiver>(&j, "b");
    a->Invoke("Second", 0.05f);
    b->Invoke("Fire", 0.02f);
    b->Invoke("Second", 0.05f);
    // All three fall due within this single frame of 0.1. "Fire" was requested second but is due
    // at 0.02 and runs first; the two at 0.05 keep the order of their requests.
    engine.Tick(0.1);
    ASSERT_EQ(j.size(), 3u);
    // Compares the beginning alone, since the rest of the line is the game time.
    EXPECT_EQ(j[0].rfind("b Fire", 0), 0u);
    EXPECT_EQ(j[1], "a Second");
    EXPECT_EQ(j[2], "b Second");
}

TEST(Invoke, UnknownMethodIsLoggedAtDueTime) {
    ScopedLogCapture log;
    Journal j;
    Engine engine;
    auto* r = engine.CreateObject("R")->AddComponent<Receiver>(&j, "r");
    r->Invoke("NoSuch", 0.15f);
    engine.Tick(0.1);
    // At 0.1 the delay of 0.15 is not over. An unknown name is therefore no error when Invoke is
    // called, and is looked up when it falls due at 0.2.
    EXPECT_FALSE(log->ContainsSubstring("NoSuch"));
    engine.Tick(0.1);
    EXPECT_TRUE(log->Contains("Trying to Invoke method: Receiver.NoSuch couldn't be called."));
}

TEST(Invoke, CancelInvokeAndDestroyDropPendingInvocations) {
    Journal j;
    Engine engine;
    auto* a = engine.CreateObject("A")->AddComponent<Receiver>(&j, "a");
    GameObject* bObject = engine.CreateObject("B");
    auto* b = bObject->AddComponent<Receiver>(&j, "b");
    a->Invoke("Second", 0.1f);
    b->Invoke("Second", 0.1f);
    // Drops the calls of a component that lives on, while b loses its call because its object is
    // destroyed. Either Tick of 0.2 would be long enough to run both.
    a->CancelInvoke();
    engine.Destroy(bObject);
    engine.Tick(0.2);
    engine.Tick(0.2);
    EXPECT_TRUE(j.empty());
}

}  // namespace
