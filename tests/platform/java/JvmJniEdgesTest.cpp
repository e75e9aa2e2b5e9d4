// The JNI backend where the VM runs short or the engine goes away under a Java thread.
#include <gtest/gtest.h>
#include <jni.h>
#include <jvmti.h>

#include <chrono>
#include <string>
#include <thread>

#include "JvmWorld.h"
#include "platform/engine/Component.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Log.h"
#include "platform/java/JniBridge.h"

namespace {

using plat::java::JavaError;
using plat::java::JavaObject;
using Text = std::optional<std::string>;

constexpr const char* kProbe = "com.kavri.shell.probe.BridgeProbe";
// Strings holding this text have no characters to give out while the hook is in.
constexpr char16_t kMarker[] = u"NO-CHARS";

JavaVM* TheVm() {
    JavaVM* vm = nullptr;
    jsize n = 0;
    if (JNI_GetCreatedJavaVMs(&vm, 1, &n) != JNI_OK || n != 1) return nullptr;
    return vm;
}

JNIEnv* ThisThreadEnv() {
    JNIEnv* env = nullptr;
    TheVm()->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
    return env;
}

const JNINativeInterface_* g_real = nullptr;

bool HoldsMarker(JNIEnv* env, jstring s) {
    const jsize n = g_real->GetStringLength(env, s);
    std::u16string text(static_cast<size_t>(n), u'\0');
    g_real->GetStringRegion(env, s, 0, n, reinterpret_cast<jchar*>(text.data()));
    return text.find(kMarker) != std::u16string::npos;
}

// What a VM out of memory does: NULL with an OutOfMemoryError pending.
const jchar* JNICALL FailingGetStringChars(JNIEnv* env, jstring s, jboolean* isCopy) {
    if (!HoldsMarker(env, s)) return g_real->GetStringChars(env, s, isCopy);
    jclass oom = g_real->FindClass(env, "java/lang/OutOfMemoryError");
    g_real->ThrowNew(env, oom, "no memory for the characters");
    return nullptr;
}

// Puts FailingGetStringChars into every thread's JNI function table (JVMTI's
// documented interposition) for the lifetime of the object.
class StringCharsFailure {
public:
    StringCharsFailure() {
        JavaVM* vm = TheVm();
        if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&jvmti_), JVMTI_VERSION_1_2) != JNI_OK)
            throw std::runtime_error("no JVMTI environment");
        jniNativeInterface* table = nullptr;
        if (jvmti_->GetJNIFunctionTable(&table) != JVMTI_ERROR_NONE)
            throw std::runtime_error("no JNI function table");
        real_ = *table;
        patched_ = *table;
        jvmti_->Deallocate(reinterpret_cast<unsigned char*>(table));
        g_real = &real_;
        patched_.GetStringChars = &FailingGetStringChars;
        jvmti_->SetJNIFunctionTable(&patched_);
    }
    ~StringCharsFailure() {
        jvmti_->SetJNIFunctionTable(&real_);
        jvmti_->DisposeEnvironment();
    }

private:
    jvmtiEnv* jvmti_ = nullptr;
    jniNativeInterface real_{};
    jniNativeInterface patched_{};
};

class Inbox : public plat::engine::Component {
public:
    Inbox() {
        ExposeMessage("onProbe", [this](const std::string& p) { payloads.push_back(p); });
    }
    std::vector<std::string> payloads;
};

class JvmJniEdgesTest : public ::testing::Test {
protected:
    void SetUp() override { probe = jvmtest::JvmWorld::Get().bridge().NewObject(kProbe); }
    std::shared_ptr<JavaObject> probe;
};

TEST_F(JvmJniEdgesTest, TextsTheVmCannotHandOutAreJavaErrorsAndLeaveNothingPending) {
    struct Case {
        std::string method;
        std::string argument;
        std::string javaMessage;
    };
    const Case cases[] = {
        // The answer's characters are refused.
        {"echo", "NO-CHARS answer", "java.lang.OutOfMemoryError: no memory for the characters"},
        // The thrown exception's own text is refused: the exception is still taken.
        {"failVoid", "NO-CHARS boom", "(exception without text)"},
    };
    StringCharsFailure failure;
    for (const auto& c : cases) {
        try {
            probe->CallStatic(c.method, {c.argument},
                              c.method == "echo" ? plat::java::JavaType::String
                                                 : plat::java::JavaType::Void);
            ADD_FAILURE() << c.method << " did not throw";
        } catch (const JavaError& e) {
            EXPECT_EQ(e.className(), kProbe);
            EXPECT_EQ(e.method(), c.method);
            EXPECT_EQ(e.javaMessage(), c.javaMessage);
        }
        EXPECT_FALSE(ThisThreadEnv()->ExceptionCheck()) << c.method << " left an exception pending";
        EXPECT_EQ(probe->Call<Text>("echo", {"after"}), "after");
    }
}

TEST_F(JvmJniEdgesTest, AMessageWhoseTextCannotBeHadReachesJavaAsItsOutOfMemoryError) {
    plat::engine::Engine engine;
    auto* inbox = engine.CreateObject("ProbeTarget")->AddComponent<Inbox>();
    plat::engine::ScopedLogCapture log;
    {
        StringCharsFailure failure;
        for (const auto& [object, payload] :
             {std::pair<std::string, std::string>{"ProbeTarget", "NO-CHARS payload"},
              {"NO-CHARS object", "payload"}}) {
            EXPECT_EQ(probe->Call<Text>("sendCatching", {object, "onProbe", payload}),
                      "java.lang.OutOfMemoryError")
                << object << " / " << payload;
            EXPECT_FALSE(ThisThreadEnv()->ExceptionCheck());
        }
        EXPECT_EQ(probe->Call<Text>("sendCatching", {"ProbeTarget", "onProbe", "plain"}), "");
    }
    engine.Tick(0.02);
    EXPECT_EQ(inbox->payloads, std::vector<std::string>{"plain"}) << "nothing half-read is posted";
}

TEST_F(JvmJniEdgesTest, AJavaThreadPostingWhileEnginesComeAndGoNeverReachesAGoneOne) {
    // The keeper takes the posts while no newer engine lives (and keeps the
    // "no engine" log line out of the flood).
    plat::engine::Engine keeper;
    auto* kept = keeper.CreateObject("ProbeTarget")->AddComponent<Inbox>();
    probe->Call<void>("startFlood", {"ProbeTarget", "onProbe", "flood"});
    // The flood is running once the keeper has a message.
    for (int i = 0; i < 5000 && kept->payloads.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        keeper.Tick(0.02);
    }
    ASSERT_FALSE(kept->payloads.empty()) << "the flood never started";
    int reached = 0;
    for (int engines = 0; engines < 300; ++engines) {
        {
            plat::engine::Engine engine;
            auto* inbox = engine.CreateObject("ProbeTarget")->AddComponent<Inbox>();
            // Frames until a post got in, so the engine goes while the flood runs.
            if (engine.TickUntil([&] { return !inbox->payloads.empty(); }, 200, 0.02)) ++reached;
        }
        keeper.Tick(0.02);
        kept->payloads.clear();
    }
    probe->Call<void>("stopFlood");
    EXPECT_GT(reached, 0) << "the flood reached the engines";
}

}  // namespace
