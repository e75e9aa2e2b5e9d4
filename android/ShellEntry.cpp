// libstartupshell.so: the shell as an Android app carries it. The app's VM
// loads it (System.loadLibrary("startupshell")); JNI_OnLoad takes that VM,
// puts the log on the platform's sink, keeps the Java classes the shell calls
// and registers the natives of com.kavri.shell.NativeMessages and
// com.kavri.shell.ShellHost. JNI_OnLoad is the library's only export.
#include <jni.h>

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "AppLogSink.h"
#include "base/GameDefine.h"
#include "platform/engine/Clock.h"
#include "platform/engine/Engine.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Log.h"
#include "platform/java/JniBridge.h"
#include "sdk/SdkMgr.h"
#include "sdk/SdkMono.h"

namespace {

using plat::engine::Log;

// Slashed form, as JNI's FindClass wants it. JNI_OnLoad names the same class in dotted form for
// the bridge, so a rename has to change both.
constexpr const char* kHostClass = "com/kavri/shell/ShellHost";

// The engine on a thread of its own, from ShellHost.start to ShellHost.stop.
class EngineThread {
public:
    static EngineThread& Get() {
        static EngineThread* loop = new EngineThread;  // outlives exit-time teardown
        return *loop;
    }

    // Returns once the receiver and the bridge are up; rethrows what stopped them.
    void Start(std::string persistentDir, std::string packageDir) {
        // Held until the new thread reports back, so a concurrent Start or Stop waits for the
        // outcome. Run never takes this mutex, so the wait cannot deadlock on it.
        std::lock_guard lock(mutex_);
        // A thread whose engine ended by itself stays joinable, so Start refuses until Stop has
        // joined it.
        if (thread_.joinable()) throw std::logic_error("ShellHost.start: the shell already runs");
        // Has to come before the thread exists: after an earlier Stop the flag is still true, and
        // the new loop would see it and end.
        stop_ = false;
        std::promise<void> ready;
        auto started = ready.get_future();
        // The closure owns both strings and the promise, so they live as long as Run does, even
        // after Start has returned.
        thread_ = std::thread(
            [this, persistentDir = std::move(persistentDir), packageDir = std::move(packageDir),
             ready = std::move(ready)]() mutable { Run(persistentDir, packageDir, ready); });
        try {
            started.get();
        } catch (...) {
            // Run returns right after passing on its exception, so this join is short. It also
            // leaves thread_ free for another Start.
            thread_.join();
            throw;
        }
    }

    void Stop() {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;
        stop_ = true;
        // The Engine is a local of Run, so it has been destroyed on its own thread by the time
        // this returns.
        thread_.join();
    }

private:
    void Run(const std::string& persistentDir, const std::string& packageDir,
             std::promise<void>& ready) {
        bool up = false;
        try {
            plat::engine::EngineConfig config;
            config.persistentDataPath = persistentDir;
            config.streamingAssetsPath = packageDir;
            config.clock = std::make_unique<plat::engine::RealClock>();
            plat::engine::Engine engine(std::move(config));
            // The receiver names its object "QelUnityManager" when it wakes.
            engine.CreateObject("SdkListen")->AddComponent<SDK::SdkMono>();
            SDK::SdkMgr::Instance().Init();
            WarnWhenUnsigned();
            up = true;
            ready.set_value();
            engine.Run([this] { return stop_.load(); });
        } catch (...) {
            if (!up) {
                ready.set_exception(std::current_exception());
                return;
            }
            Log::Error("The shell's engine stopped: " + plat::engine::DescribeCurrentException());
        }
    }

    // A build allowed to take unsigned lists says so once at every start.
    static void WarnWhenUnsigned() {
        bool keyed = true;
        try {
            keyed = Game::GameDefine::ListVerifier() != nullptr;
        } catch (const std::invalid_argument&) {
            // A broken key refuses every list where it is used; it is no unsigned build.
        }
        if (!keyed)
            Log::Warning(
                "Content lists are used unsigned: this build has no list key (\"ListPublicKey\")");
    }

    std::mutex mutex_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// Copies the bytes as they are, without checking the encoding. If a JNI call fails, its exception
// stays pending for the caller to check.
std::string Utf8Of(JNIEnv* env, jbyteArray bytes) {
    const jsize n = env->GetArrayLength(bytes);
    std::string out(static_cast<size_t>(n), '\0');
    env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte*>(out.data()));
    return out;
}

void ThrowJava(JNIEnv* env, const char* className, const std::string& message) {
    if (env->ExceptionCheck()) return;  // the VM's own error goes first
    // When the class is not found, FindClass leaves its own exception pending, and that one
    // reaches Java instead.
    if (jclass cls = env->FindClass(className)) env->ThrowNew(cls, message.c_str());
}

void JNICALL HostStart(JNIEnv* env, jclass, jbyteArray persistentDir, jbyteArray packageDir) {
    if (persistentDir == nullptr || packageDir == nullptr) {
        ThrowJava(env, "java/lang/NullPointerException", "ShellHost.start: a directory is null");
        return;
    }
    std::string persistent = Utf8Of(env, persistentDir);
    std::string package = Utf8Of(env, packageDir);
    if (env->ExceptionCheck()) return;
    // No C++ exception may leave a native method for the VM, so each one is turned into a Java
    // exception here.
    try {
        EngineThread::Get().Start(std::move(persistent), std::move(package));
    } catch (...) {
        std::string why = plat::engine::DescribeCurrentException();
        Log::Error("ShellHost.start failed: " + why);
        ThrowJava(env, "java/lang/IllegalStateException", why);
    }
}

void JNICALL HostStop(JNIEnv*, jclass) {
    EngineThread::Get().Stop();
}

bool RegisterHostNatives(JNIEnv* env) {
    jclass cls = env->FindClass(kHostClass);
    if (cls == nullptr) return false;
    // The signatures must match the Java declarations: "([B[B)V" is two byte arrays in, nothing
    // out. The count given to RegisterNatives must match this table.
    const JNINativeMethod methods[] = {
        {const_cast<char*>("nativeStart"), const_cast<char*>("([B[B)V"),
         reinterpret_cast<void*>(&HostStart)},
        {const_cast<char*>("nativeStop"), const_cast<char*>("()V"),
         reinterpret_cast<void*>(&HostStop)},
    };
    const bool ok = env->RegisterNatives(cls, methods, 2) == 0;
    env->DeleteLocalRef(cls);
    return ok;
}

}  // namespace

// The sink goes in first so that a failure further down can be logged. Returning JNI_ERR makes the
// VM refuse the library, and System.loadLibrary throws.
extern "C" JNIEXPORT jint JNI_OnLoad(JavaVM* vm, void*) {
    Log::ClearSinks();
    Log::AddSink(shell_android::MakeAppLogSink());
    try {
        auto bridge = plat::java::JniBridge::Adopt(
            vm, {std::string(SDK::SdkMgr::kHelperClass), "com.kavri.shell.ShellHost"});
        JNIEnv* env = nullptr;
        if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK)
            throw std::runtime_error("JNI_OnLoad runs on a thread without JNI");
        if (!RegisterHostNatives(env)) {
            // The failed lookup or registration can leave a Java exception pending; it is cleared
            // so that the failure is told through the log and JNI_ERR.
            env->ExceptionClear();
            throw std::runtime_error("cannot register the natives of com.kavri.shell.ShellHost");
        }
        // Comes last, so SdkMgr gets the bridge only once the natives are registered.
        SDK::SdkMgr::SetBackend(std::move(bridge));
    } catch (...) {
        Log::Error("libstartupshell: cannot load: " + plat::engine::DescribeCurrentException());
        return JNI_ERR;
    }
    return JNI_VERSION_1_6;
}
