// The JNI backend against a real in-process JVM.
#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "JvmWorld.h"
#include "platform/engine/Component.h"
#include "platform/engine/Engine.h"
#include "platform/engine/GameObject.h"
#include "platform/java/JniBridge.h"

namespace {

using plat::java::JavaArgs;
using plat::java::JavaError;
using plat::java::JavaObject;
using Text = std::optional<std::string>;

constexpr const char* kProbe = "com.kavri.shell.probe.BridgeProbe";

class JvmBridgeTest : public ::testing::Test {
protected:
    // The probe object is new for each test, but the JVM behind it is shared, so VM-wide state
    // such as system properties carries over from one test to the next.
    void SetUp() override { probe = jvmtest::JvmWorld::Get().bridge().NewObject(kProbe); }
    std::shared_ptr<JavaObject> probe;
};

TEST_F(JvmBridgeTest, StartAgainWithSameOptionsGivesTheSameBridgeOtherOptionsAreRefused) {
    auto& world = jvmtest::JvmWorld::Get();
    EXPECT_EQ(plat::java::JniBridge::Running(), world.bridgePtr());
    EXPECT_EQ(plat::java::JniBridge::Start(world.bridge().options()), world.bridgePtr());
    auto other = world.bridge().options();
    // One extra VM flag is enough to make the options differ. A running VM cannot take start-up
    // flags any more, so the request is refused instead of being answered with a bridge that
    // ignores them.
    other.vmOptions.push_back("-Xmx64m");
    EXPECT_THROW(plat::java::JniBridge::Start(other), std::logic_error);
}

TEST_F(JvmBridgeTest, ObjectKnowsItsClassAndText) {
    EXPECT_EQ(probe->ClassName(), kProbe);
    EXPECT_EQ(probe->ToString(), "BridgeProbe object");
}

struct TextCase {
    std::string utf8;
    // Counts UTF-16 code units, which is what Java's String.length() returns, not bytes or
    // characters: "汉字" is 6 bytes in UTF-8 but 2 units.
    int32_t utf16Units;
};

TEST_F(JvmBridgeTest, TextCrossesBothWaysAsUtf8) {
    const TextCase cases[] = {
        {"", 0},
        {"plain ascii", 11},
        {"汉字", 2},
        {"\xF0\x9F\x98\x80", 2},               // U+1F600, a surrogate pair in Java
        {std::string("nul\0inside", 10), 10},  // JNI's modified UTF-8 would mangle this
        {"full\xEF\xBC\x9Awidth", 10},         // U+FF1A
    };
    for (const auto& c : cases) {
        // The text is passed as a std::string, which carries its own length, so the case with a
        // NUL in the middle goes over with its 10 bytes and is not cut at 3.
        EXPECT_EQ(probe->Call<Text>("echo", {c.utf8}), c.utf8);
        EXPECT_EQ(probe->Call<int32_t>("utf16Length", {c.utf8}), c.utf16Units) << c.utf8;
    }
    // Bytes that are not UTF-8 arrive as U+FFFD.
    EXPECT_EQ(probe->Call<Text>("echo", {"a\xFF"}), "a\xEF\xBF\xBD");
}

TEST_F(JvmBridgeTest, IntsAndBoolsCrossWithTheirJavaWidth) {
    struct IntCase {
        int32_t a, b, sum;
    };
    // The sums are written out because signed overflow is undefined in C++, while Java's int
    // wraps: 2147483647 + 1 gives -2147483648, and -2147483648 - 1 gives 2147483647.
    for (auto c : {IntCase{2, 3, 5}, IntCase{-7, 0, -7}, IntCase{INT32_MAX, 1, INT32_MIN},
                   IntCase{INT32_MIN, -1, INT32_MAX}}) {
        EXPECT_EQ(probe->Call<int32_t>("addInts", {c.a, c.b}), c.sum);
    }
    EXPECT_FALSE(probe->Call<bool>("negate", {true}));
    EXPECT_TRUE(probe->Call<bool>("negate", {false}));
}

TEST_F(JvmBridgeTest, MixedArgumentsArriveInOrder) {
    EXPECT_EQ(probe->Call<Text>("describe", {"s", int32_t{-4}, true}), "s|-4|true");
    // Empty, zero and false still fill their places, so the answer keeps both separators.
    EXPECT_EQ(probe->Call<Text>("describe", {"", int32_t{0}, false}), "|0|false");
}

TEST_F(JvmBridgeTest, JavaNullIsAnAbsentTextEmptyIsPresent) {
    // The optional result keeps the two cases apart: Java null comes back as nullopt, while ""
    // comes back as a text of length zero.
    EXPECT_EQ(probe->Call<Text>("nothing"), std::nullopt);
    EXPECT_EQ(probe->Call<Text>("echo", {""}), std::optional<std::string>(""));
}

TEST_F(JvmBridgeTest, VoidCallHasItsEffect) {
    probe->Call<void>("remember", {"kept"});
    // A void call has no result to compare, so its effect is read back through a second call.
    EXPECT_EQ(probe->Call<Text>("recalled"), "kept");
}

TEST_F(JvmBridgeTest, JavaExceptionReachesTheCallerAndTheNextCallWorks) {
    struct FailCase {
        std::string method;
        plat::java::JavaType result;
        std::string exceptionClass;
    };
    for (const auto& c :
         {FailCase{"failInt", plat::java::JavaType::Int, "java.lang.IllegalStateException"},
          FailCase{"failVoid", plat::java::JavaType::Void,
                   "java.lang.UnsupportedOperationException"}}) {
        try {
            // The result type is a runtime value from the table here, so the call goes through
            // CallStatic; Call<T> would need it at compile time.
            probe->CallStatic(c.method, JavaArgs{"boom here"}, c.result);
            // ADD_FAILURE records the miss and carries on, so the remaining case still runs.
            ADD_FAILURE() << c.method << " did not throw";
        } catch (const JavaError& e) {
            EXPECT_EQ(e.className(), kProbe);
            EXPECT_EQ(e.method(), c.method);
            // The message has the form of Java's Throwable.toString(): class name, colon, text, as
            // in "java.lang.IllegalStateException: boom here".
            EXPECT_EQ(e.javaMessage(), c.exceptionClass + ": boom here");
            std::string what = e.what();
            EXPECT_NE(what.find(std::string(kProbe) + "." + c.method), std::string::npos) << what;
            EXPECT_NE(what.find("boom here"), std::string::npos) << what;
        }
        // JNI allows very few calls while an exception is pending. This call on the same thread
        // works only if the bridge cleared the exception when it turned it into a JavaError.
        EXPECT_EQ(probe->Call<Text>("echo", {"after"}), "after");
    }
}

TEST_F(JvmBridgeTest, MissingMethodOrWrongSignatureIsAJavaError) {
    struct MissingCase {
        std::string method;
        JavaArgs args;
        plat::java::JavaType result;
    };
    // JNI looks a method up by its name and full descriptor, so a wrong return type misses just as
    // a wrong argument does. The third case asks for "(Ljava/lang/String;)I", which echo does not
    // have.
    const MissingCase cases[] = {
        {"noSuchMethod", {}, plat::java::JavaType::Void},
        {"echo", {int32_t{1}}, plat::java::JavaType::String},  // echo takes a String
        {"echo", {"x"}, plat::java::JavaType::Int},            // and answers a String
        {"toString", {}, plat::java::JavaType::String},        // not static
    };
    for (const auto& c : cases) {
        try {
            probe->CallStatic(c.method, c.args, c.result);
            ADD_FAILURE() << c.method << " did not throw";
        } catch (const JavaError& e) {
            EXPECT_EQ(e.method(), c.method);
            EXPECT_NE(e.javaMessage().find("NoSuchMethodError"), std::string::npos)
                << e.javaMessage();
            // The expected descriptor is built by MethodSignature from the same arguments and
            // result type, so the error text must show exactly what was looked up.
            EXPECT_NE(std::string(e.what()).find(plat::java::MethodSignature(c.args, c.result)),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST_F(JvmBridgeTest, ObjectCreationFailuresNameTheClass) {
    auto& bridge = jvmtest::JvmWorld::Get().bridge();
    struct CreateCase {
        std::string className;
        std::string javaFragment;
    };
    // The three classes fail at different steps: finding the class, running its constructor, and
    // finding a constructor without arguments.
    for (const auto& c :
         {CreateCase{"com.kavri.shell.probe.Missing", "NoClassDefFoundError"},
          CreateCase{"com.kavri.shell.probe.ThrowingProbe", "constructor refused"},
          CreateCase{"com.kavri.shell.probe.NoDefaultProbe", "NoSuchMethodError"}}) {
        try {
            bridge.NewObject(c.className);
            ADD_FAILURE() << c.className << " was created";
        } catch (const JavaError& e) {
            EXPECT_EQ(e.className(), c.className);
            // "<init>" is the JVM's own name for a constructor, so a failed creation reports it
            // where a failed call reports the method.
            EXPECT_EQ(e.method(), "<init>");
            EXPECT_NE(e.javaMessage().find(c.javaFragment), std::string::npos) << e.javaMessage();
        }
    }
}

TEST_F(JvmBridgeTest, StartWarmedTheClassesUpOnceAndAgainOnlyWhenAsked) {
    auto& world = jvmtest::JvmWorld::Get();
    // Starting again with the same options is the running VM: no second warm-up.
    plat::java::JniBridge::Start(world.bridge().options());
    // The count does not belong to the probe object: this probe was made after the warm-up it
    // reports. The WarmUp below raises the count for the rest of the VM's life, so another test
    // that warms this class up must not run before this one.
    const int32_t atStart = probe->Call<int32_t>("warmUps");
    EXPECT_EQ(atStart, 1);
    world.bridge().WarmUp(kProbe);
    EXPECT_EQ(probe->Call<int32_t>("warmUps"), atStart + 1);
}

TEST_F(JvmBridgeTest, WarmUpFailuresNameTheClass) {
    auto& bridge = jvmtest::JvmWorld::Get().bridge();
    struct WarmUpCase {
        std::string className;
        std::string javaFragment;
    };
    // These are the classes of the creation test. "warm-up refused" instead of "constructor
    // refused" shows that the failure came from the warm-up and not from making an object.
    for (const auto& c :
         {WarmUpCase{"com.kavri.shell.probe.Missing", "NoClassDefFoundError"},
          WarmUpCase{"com.kavri.shell.probe.ThrowingProbe", "warm-up refused"},
          WarmUpCase{"com.kavri.shell.probe.NoDefaultProbe", "NoSuchMethodError"}}) {
        try {
            bridge.WarmUp(c.className);
            ADD_FAILURE() << c.className << " was warmed up";
        } catch (const JavaError& e) {
            EXPECT_EQ(e.className(), c.className);
            EXPECT_EQ(e.method(), "warmUp");
            EXPECT_NE(e.javaMessage().find(c.javaFragment), std::string::npos) << e.javaMessage();
        }
    }
}

TEST(JvmOptionsTest, DesktopSideWarmsTheHelperClassUp) {
    // Only the options are built here, so the test needs neither the fixture nor a VM.
    auto o = plat::java::JvmOptions::DesktopSide("side.jar", "/data", "/settings.json");
    EXPECT_EQ(o.warmUpClasses, std::vector<std::string>{"com.android.UnityInteractHelper"});
}

TEST_F(JvmBridgeTest, CallsFromAnotherThreadAttachIt) {
    // A JNIEnv belongs to one thread, so the bridge has to attach this new one before it can call
    // Java. The result is read after join(), which orders the worker's write before the
    // comparison.
    Text got;
    std::thread t([&] { got = probe->Call<Text>("echo", {"from a worker"}); });
    t.join();
    EXPECT_EQ(got, "from a worker");
}

TEST_F(JvmBridgeTest, SystemPropertiesCanBeSetAndRead) {
    auto& bridge = jvmtest::JvmWorld::Get().bridge();
    // System properties last as long as the VM, so this name must be one that no test sets.
    EXPECT_EQ(bridge.GetSystemProperty("shell.test.unset"), std::nullopt);
    bridge.SetSystemProperty("shell.test.value", "v 汉");
    EXPECT_EQ(bridge.GetSystemProperty("shell.test.value"), "v 汉");
}

// ---- the way back ----

class Inbox : public plat::engine::Component {
public:
    // The handler notes the thread and the frame at the moment of delivery, so a test can tell a
    // queued message from one run inside the sending call.
    Inbox() {
        ExposeMessage("onProbe", [this](const std::string& p) {
            payloads.push_back(p);
            threads.push_back(std::this_thread::get_id());
            frames.push_back(engine().FrameCount());
        });
    }
    std::vector<std::string> payloads;
    std::vector<std::thread::id> threads;
    std::vector<int64_t> frames;
};

TEST_F(JvmBridgeTest, MessageFromAJavaThreadReachesTheNamedObjectOnTheMainThreadNextFrame) {
    plat::engine::Engine engine;
    // Decoy exposes the same message, so picking a receiver by message name alone could leave
    // ProbeTarget without its payloads.
    engine.CreateObject("Decoy")->AddComponent<Inbox>();
    auto* inbox = engine.CreateObject("ProbeTarget")->AddComponent<Inbox>();
    engine.Tick(0.02);

    probe->Call<void>("sendFromThread", {"ProbeTarget", "onProbe", "from thread \xF0\x9F\x98\x80"});
    // The order expected below relies on sendFromThread returning after its thread has posted.
    probe->Call<void>("sendHere", {"ProbeTarget", "onProbe", "from caller"});
    EXPECT_TRUE(inbox->payloads.empty()) << "queued, not delivered inside the call";

    // Both messages must arrive in the single Tick that follows: if the count is 1 here, both
    // handlers must see 2. The thread they run on is the one that calls Tick, which is this one.
    int64_t before = engine.FrameCount();
    engine.Tick(0.02);
    EXPECT_EQ(inbox->payloads,
              (std::vector<std::string>{"from thread \xF0\x9F\x98\x80", "from caller"}));
    for (auto id : inbox->threads) EXPECT_EQ(id, std::this_thread::get_id());
    for (auto f : inbox->frames) EXPECT_EQ(f, before + 1);
}

TEST_F(JvmBridgeTest, NullNamesAreRefusedInJavaNullPayloadIsEmpty) {
    plat::engine::Engine engine;
    auto* inbox = engine.CreateObject("ProbeTarget")->AddComponent<Inbox>();
    EXPECT_TRUE(probe->Call<bool>("nullNameRefused"));
    // Unlike a null name, a null payload is let through: the handler runs once and gets "".
    probe->Call<void>("sendNullPayload", {"ProbeTarget", "onProbe"});
    engine.Tick(0.02);
    EXPECT_EQ(inbox->payloads, std::vector<std::string>{""});
}

}  // namespace
