#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/engine/Engine.h"
#include "platform/engine/Log.h"
#include "platform/engine/Random.h"

using namespace plat::engine;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

using Journal = std::vector<std::string>;

// Writes a line into the journal when destroyed: shows that a task's locals went.
struct Marker {
    Journal* journal;
    std::string text;
    ~Marker() { journal->push_back(text); }
};

class Recorder : public Component {
  public:
    // Both names are registered in the constructor because Awake already invokes "Ping" by name as
    // soon as the component is added.
    explicit Recorder(Journal* j) : j_(j) {
        ExposeMethod("Ping", [this] { j_->push_back("invoke Ping"); });
        ExposeMessage("Hello", [this](const std::string& p) { j_->push_back("message " + p); });
    }
    void Awake() override {
        j_->push_back("Awake");
        // A delay of 0 does not mean at once: the call waits for the first tick and runs there
        // after Update.
        Invoke("Ping", 0);
    }
    void Start() override {
        j_->push_back("Start");
        StartCoroutine(Task());
        // Start runs at about 0.0167 s, so the call is due at about 0.0267 s. Frame 2 is at about
        // 0.0333 s and is the first to reach it.
        Invoke("Ping", 0.01f);  // due in frame 2, together with the task's resumption
    }
    void Update() override { j_->push_back("Update " + std::to_string(engine().FrameCount())); }
    void OnDestroy() override { j_->push_back("OnDestroy"); }

  private:
    // Runs up to its first co_await inside StartCoroutine, which is why "task begin" comes before
    // "Update 1". After that it moves on by one step per frame.
    FrameTask Task() {
        Marker local{j_, "task locals gone"};
        j_->push_back("task begin");
        co_await NextFrame{};
        j_->push_back("task resumed");
        co_await NextFrame{};
        // Destroy takes effect later in the frame, so the task still reaches its next co_await.
        // Then OnDestroy runs, and the suspended task is dropped, which destroys its locals.
        engine().Destroy(gameObject());
        co_await NextFrame{};
        j_->push_back("task resumed after destroy");  // must never happen
    }
    Journal* j_;
};

TEST(FrameLoop, OneFrameRunsTheStepsInTheDocumentedOrder) {
    Journal journal;
    Engine engine;
    engine.AddFrameStartPump([&] { journal.push_back("pump"); });
    // Posted before an object named "A" exists. The message waits for the first tick and finds its
    // receiver by name then.
    engine.PostMessage("A", "Hello", "hi");
    engine.CreateObject("A")->AddComponent<Recorder>(&journal);

    struct Row {
        const char* when;
        Journal expected;
    };
    // Tick 1 shows the whole order: pumps, posted messages, Start, Update, then due invokes. In
    // tick 2 the resumed task comes between Update and the invoke, although both were due.
    const std::vector<Row> rows = {
        {"setup", {"Awake"}},
        {"tick 1", {"pump", "message hi", "Start", "task begin", "Update 1", "invoke Ping"}},
        {"tick 2", {"pump", "Update 2", "task resumed", "invoke Ping"}},
        {"tick 3", {"pump", "Update 3", "OnDestroy", "task locals gone"}},
        {"tick 4", {"pump"}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        // Row 0 is the state before any frame, so row i matches frame i. The journal is cleared
        // after each row to hold that frame's lines alone.
        if (i > 0) engine.Tick(1.0 / 60);
        EXPECT_THAT(journal, ElementsAreArray(rows[i].expected)) << rows[i].when;
        journal.clear();
    }
    EXPECT_EQ(engine.Find("A"), nullptr);
}

class Starter : public Component {
  public:
    Starter(Journal* j, std::string name, bool spawn)
        : j_(j), name_(std::move(name)), spawn_(spawn) {}
    void Awake() override { j_->push_back(name_ + " Awake"); }
    void Start() override {
        j_->push_back(name_ + " Start f" + std::to_string(engine().FrameCount()));
        // The added component gets false and so adds none itself, which ends the chain at "c+".
        if (spawn_) gameObject()->AddComponent<Starter>(j_, name_ + "+", false);
    }

  private:
    Journal* j_;
    std::string name_;
    bool spawn_;
};

// "c+" wakes at once, inside the Start of "c" in frame 1, but its own Start is held back until
// frame 2.
TEST(FrameLoop, StartOfComponentsAddedDuringStartWaitsForTheNextFrame) {
    Journal journal;
    Engine engine;
    engine.CreateObject("O")->AddComponent<Starter>(&journal, "c", true);
    engine.Tick(0.1);
    engine.Tick(0.1);
    EXPECT_THAT(journal, ElementsAre("c Awake", "c Start f1", "c+ Awake", "c+ Start f2"));
}

TEST(FrameLoop, InactiveObjectAwakesWhenActivatedAndStartsTheFrameAfter) {
    Journal journal;
    Engine engine;
    GameObject* parent = engine.CreateObject("P");
    parent->SetActive(false);
    // The child is never switched off itself; it is inactive because its parent is. Its Awake then
    // runs inside SetActive(true), and Start follows in the next tick, which is frame 2.
    GameObject* child = engine.CreateObject("C", parent);
    child->AddComponent<Starter>(&journal, "c", false);
    engine.Tick(0.1);
    EXPECT_TRUE(journal.empty());
    parent->SetActive(true);
    EXPECT_THAT(journal, ElementsAre("c Awake"));
    engine.Tick(0.1);
    EXPECT_THAT(journal, ElementsAre("c Awake", "c Start f2"));
}

class Thrower : public Component {
  public:
    void Update() override { throw std::runtime_error("update broke"); }
};

class Counter : public Component {
  public:
    int updates = 0;
    void Update() override { ++updates; }
};

// The thrower is added before the counter on the same object, so two counted updates show that an
// exception does not skip the components after it. Each of the two frames logs one error, with the
// object's name as context.
TEST(FrameLoop, ExceptionInUpdateIsLoggedAndTheLoopGoesOn) {
    ScopedLogCapture log;
    Engine engine;
    GameObject* o = engine.CreateObject("Bad");
    o->AddComponent<Thrower>();
    auto* counter = o->AddComponent<Counter>();
    engine.Tick(0.1);
    engine.Tick(0.1);
    EXPECT_EQ(counter->updates, 2);
    auto entries = log->Entries();
    size_t errors = 0;
    for (const auto& e : entries)
        if (e.level == LogLevel::Error && e.message.find("update broke") != std::string::npos) {
            ++errors;
            EXPECT_EQ(e.context, "Bad");
        }
    EXPECT_EQ(errors, 2u);
}

TEST(FrameLoop, InactiveObjectsGetNoUpdate) {
    Engine engine;
    GameObject* o = engine.CreateObject("O");
    auto* counter = o->AddComponent<Counter>();
    engine.Tick(0.1);
    o->SetActive(false);
    engine.Tick(0.1);
    o->SetActive(true);
    engine.Tick(0.1);
    // Three ticks, the middle one while inactive, leave two updates.
    EXPECT_EQ(counter->updates, 2);
}

TEST(FrameLoop, TimeAdvancesScaledAndUnscaled) {
    Engine engine;
    engine.SetTimeScale(0.5f);
    engine.Tick(0.25);
    engine.Tick(0.25);
    // Two ticks of 0.25 s at half speed give 0.25 s of scaled time and 0.5 s of real time.
    EXPECT_DOUBLE_EQ(engine.time().time, 0.25);
    EXPECT_DOUBLE_EQ(engine.time().realtime, 0.5);
    EXPECT_FLOAT_EQ(engine.DeltaTime(), 0.125f);
    EXPECT_FLOAT_EQ(engine.time().unscaledDeltaTime, 0.25f);
    EXPECT_EQ(engine.FrameCount(), 2);
}

// An engine on a manual clock that the test keeps a hand on.
struct OnManualClock {
    static EngineConfig With(std::unique_ptr<ManualClock>& clock) {
        EngineConfig config;
        config.clock = std::move(clock);
        return config;
    }
    std::unique_ptr<ManualClock> owned = std::make_unique<ManualClock>();
    ManualClock* raw = owned.get();
    Engine engine{With(owned)};
};

TEST(FrameLoop, TickRealtimeReadsTheClock) {
    OnManualClock on;
    auto& [owned, raw, engine] = on;
    raw->Advance(0.75);
    engine.TickRealtime();
    EXPECT_FLOAT_EQ(engine.RealtimeSinceStartup(), 0.75f);
    engine.Tick(
        0.25);  // advances the manual clock, so the next realtime frame does not count it twice
    raw->Advance(0.5);
    engine.TickRealtime();
    EXPECT_FLOAT_EQ(engine.RealtimeSinceStartup(), 1.5f);
}

// A phone that sleeps with the game alive: real time counts the sleep, the frames'
// step and game time do not.
TEST(FrameLoop, RealTimeCountsASuspendThatFramesDoNot) {
    OnManualClock on;
    auto& [owned, raw, engine] = on;
    engine.Tick(0.5);
    raw->Suspend(3600);
    engine.TickRealtime();
    EXPECT_FLOAT_EQ(engine.RealtimeSinceStartup(), 3600.5f);
    EXPECT_FLOAT_EQ(engine.DeltaTime(), 0.0f);
    EXPECT_FLOAT_EQ(engine.Time(), 0.5f);
    engine.Tick(0.25);
    EXPECT_FLOAT_EQ(engine.RealtimeSinceStartup(), 3600.75f);
    EXPECT_FLOAT_EQ(engine.DeltaTime(), 0.25f);
    EXPECT_FLOAT_EQ(engine.Time(), 0.75f);
}

// The real clock's two readings start together and, with nothing suspended, agree.
TEST(FrameLoop, RealClockReadingsStartAtZeroAndAgreeWhileAwake) {
    plat::engine::RealClock clock;
    const double awake = clock.Now(), counting = clock.NowCountingSuspend();
    EXPECT_GE(awake, 0.0);
    EXPECT_GE(counting, 0.0);
    EXPECT_LT(std::abs(counting - awake), 0.5);
}

TEST(FrameLoop, RunStopsOnQuitAndKeepsTheExitCode) {
    Engine engine;
    engine.SetTargetFrameRate(10);
    class Quitter : public Component {
      public:
        void Update() override {
            // Quit is called during frame 5. That frame is the last one, and the exit code is kept
            // for the caller to read after Run.
            if (engine().FrameCount() == 5) engine().Quit(3);
        }
    };
    engine.CreateObject("Q")->AddComponent<Quitter>();
    engine.Run();
    EXPECT_EQ(engine.FrameCount(), 5);
    EXPECT_TRUE(engine.quitRequested());
    EXPECT_EQ(engine.exitCode(), 3);
    EXPECT_NEAR(engine.time().realtime, 0.5, 1e-9);  // manual clock: one 1/10 s step per frame
}

TEST(FrameLoop, TickUntilReportsWhetherTheConditionHeld) {
    Engine engine;
    EXPECT_TRUE(engine.TickUntil([&] { return engine.FrameCount() >= 3; }, 10));
    EXPECT_EQ(engine.FrameCount(), 3);
    // The limit counts frames of this call, not the total: four more after the first three make
    // seven. The first call stopped as soon as its condition held, well short of its limit of ten.
    EXPECT_FALSE(engine.TickUntil([] { return false; }, 4));
    EXPECT_EQ(engine.FrameCount(), 7);
}

TEST(FrameLoop, CurrentIsTheNewestLiveEngineAndShutdownCleansUp) {
    Engine outer;
    EXPECT_EQ(&Engine::Current(), &outer);
    Journal journal;
    {
        Engine inner;
        EXPECT_EQ(&Engine::Current(), &inner);
        inner.CreateObject("X")->AddComponent<Recorder>(&journal);
        inner.Tick(0.1);  // Start runs, its task waits for the next frame
        journal.clear();
        // Shutdown hooks run in reverse order of registration, after the objects are gone, and the
        // engine is still the current one while they run. Only then does the outer engine become
        // current again.
        inner.OnShutdown([&] {
            journal.push_back("shutdown 1");
            EXPECT_EQ(&Engine::Current(), &inner);
        });
        inner.OnShutdown([&] { journal.push_back("shutdown 2"); });
    }
    EXPECT_THAT(journal, ElementsAre("OnDestroy", "task locals gone", "shutdown 2", "shutdown 1"));
    EXPECT_EQ(&Engine::Current(), &outer);
}

TEST(FrameLoop, ObjectKeptPastTheEngineDoesNotReachBackIntoIt) {
    std::shared_ptr<GameObject> kept;
    {
        Engine engine;
        GameObject* o = engine.CreateObject("Kept");
        o->AddComponent<Counter>();
        // The shared pointer keeps the object alive beyond the engine's scope, so its components
        // are destroyed when no engine exists any more.
        kept = o->shared_from_this();
    }
    EXPECT_EQ(kept->name(), "Kept");
    kept.reset();  // its components go without an engine to tell
}

TEST(FrameLoop, TickFromInsideAFrameIsRefused) {
    ScopedLogCapture log;
    Engine engine;
    class Nested : public Component {
      public:
        // The inner Tick must be turned away without counting a frame, so the count stays at 1 and
        // the log tells why.
        void Update() override { engine().Tick(0.1); }
    };
    engine.CreateObject("N")->AddComponent<Nested>();
    engine.Tick(0.1);
    EXPECT_EQ(engine.FrameCount(), 1);
    EXPECT_TRUE(log->ContainsSubstring("inside a frame"));
}

TEST(FrameLoop, NoEngineMeansCurrentThrows) {
    EXPECT_EQ(Engine::TryCurrent(), nullptr);
    EXPECT_THROW(Engine::Current(), std::logic_error);
}

// The upper bound is excluded, so (3, 7) gives 3 to 6, and an empty range such as (5, 5) gives its
// lower bound. The same seed must repeat all 50 numbers.
TEST(FrameLoop, RandomRangeIsSeededAndStaysInRange) {
    Engine engine;
    engine.SetRandomSeed(42);
    std::vector<int> first;
    for (int i = 0; i < 50; ++i) first.push_back(engine.RandomRange(3, 7));
    engine.SetRandomSeed(42);
    std::vector<int> second;
    for (int i = 0; i < 50; ++i) second.push_back(engine.RandomRange(3, 7));
    EXPECT_EQ(first, second);
    for (int v : first) {
        EXPECT_GE(v, 3);
        EXPECT_LT(v, 7);
    }
    EXPECT_EQ(engine.RandomRange(5, 5), 5);
}

// Launches whose first 32-bit draws agree must still emit different numbers:
// every one of the seed's draws reaches the generator's state.
TEST(FrameLoop, TheGeneratorIsSeededFromSeveralDraws) {
    // Stands in for a random source with chosen values. It counts how many were taken and gives 0
    // once they run out, so asking for too many does no harm.
    struct Draws {
        std::vector<uint32_t> values;
        size_t taken = 0;
        uint32_t operator()() { return taken < values.size() ? values[taken++] : 0; }
    };
    std::vector<uint32_t> base(kRandomSeedDraws, 0x5eed5eedu);
    Draws a{base};
    std::mt19937_64 first = MakeSeededGenerator(a);
    // At 32 bits a draw, at least four draws must be used.
    EXPECT_GE(a.taken * 32, 128u) << "fewer than 128 bits of seed";
    for (size_t i = 0; i < base.size(); ++i) {
        auto changed = base;
        // Flips the lowest bit of a single draw and leaves the others equal, so a different first
        // output can come only from that draw.
        changed[i] ^= 1u;
        Draws b{changed};
        std::mt19937_64 second = MakeSeededGenerator(b);
        // A copy, because drawing a number moves the generator on. Each round must compare with
        // the first output of the unchanged seed.
        std::mt19937_64 reference = first;
        EXPECT_NE(second(), reference()) << "draw " << i << " does not reach the state";
    }
}

}  // namespace
