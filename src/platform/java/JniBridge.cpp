#include "platform/java/JniBridge.h"

#include <jni.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/engine/Engine.h"
#include "platform/engine/Log.h"
#include "platform/engine/Utf8.h"

namespace plat::java {

namespace {

// The newest version Android's VM speaks; everything used here exists in it.
constexpr jint kJniVersion = JNI_VERSION_1_6;
constexpr const char* kMessageClass = "com.kavri.shell.NativeMessages";

std::mutex g_startMutex;
JavaVM* g_vm = nullptr;
std::shared_ptr<JniBridge> g_bridge;

// Classes found once, as global references, by slash name.
std::mutex g_classMutex;
std::map<std::string, jclass, std::less<>> g_classes;
// On an adopted VM: the class loader of the app's classes and its loadClass.
jobject g_appLoader = nullptr;
jmethodID g_loadClass = nullptr;

// ---- text: UTF-8 on our side, UTF-16 in Java (JNI's "modified UTF-8" differs
// from UTF-8 for NUL and characters outside the BMP, so it is not used) ----

std::u16string Utf8ToUtf16(std::string_view in) {
    std::u16string out;
    out.reserve(in.size());
    size_t i = 0;
    auto bad = [&] {
        out.push_back(0xFFFD);
        ++i;
    };
    while (i < in.size()) {
        auto b0 = static_cast<unsigned char>(in[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        char32_t cp;
        size_t len = plat::engine::Utf8SequenceLength(in, i, &cp);
        if (len == 0) {
            bad();
            continue;
        }
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string Utf16ToUtf8(const jchar* s, jsize n) {
    std::string out;
    out.reserve(static_cast<size_t>(n));
    for (jsize i = 0; i < n; ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // a lone surrogate
        }
        AppendUtf8(out, c);
    }
    return out;
}

// The text of `s`, or nullopt when the VM cannot hand out its characters: it
// then has an OutOfMemoryError pending, and the caller must clear it or return
// to Java before any other JNI call.
std::optional<std::string> TryFromJString(JNIEnv* env, jstring s) {
    jsize n = env->GetStringLength(s);
    const jchar* chars = env->GetStringChars(s, nullptr);
    if (chars == nullptr) return std::nullopt;
    std::string out = Utf16ToUtf8(chars, n);
    env->ReleaseStringChars(s, chars);
    return out;
}

// ---- threads ----

// Detaches a thread that we attached when it ends.
struct AttachedThread {
    bool attached = false;
    ~AttachedThread() {
        if (attached && g_vm) g_vm->DetachCurrentThread();
    }
};
thread_local AttachedThread t_attached;

JNIEnv* Env() {
    if (g_vm == nullptr) throw std::logic_error("the JVM has not been started");
    JNIEnv* env = nullptr;
    jint rc = g_vm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion);
    if (rc == JNI_OK) return env;
    if (rc != JNI_EDETACHED) throw std::runtime_error("JNI GetEnv failed: " + std::to_string(rc));
    if (g_vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
        throw std::runtime_error("cannot attach this thread to the JVM");
    }
    t_attached.attached = true;
    return env;
}

// Local references of one call are released together.
class LocalFrame {
public:
    LocalFrame(JNIEnv* env, jint capacity) : env_(env) {
        if (env_->PushLocalFrame(capacity) != 0) {
            env_->ExceptionClear();  // the VM's OutOfMemoryError; no JNI call may follow it
            throw std::bad_alloc();
        }
    }
    ~LocalFrame() { env_->PopLocalFrame(nullptr); }
    LocalFrame(const LocalFrame&) = delete;
    LocalFrame& operator=(const LocalFrame&) = delete;

private:
    JNIEnv* env_;
};

// The pending throwable's toString(), and the exception cleared.
std::string TakeException(JNIEnv* env) {
    jthrowable t = env->ExceptionOccurred();
    if (t == nullptr) return "(no Java exception)";
    env->ExceptionClear();
    std::string text = "(exception without text)";
    jclass objectClass = env->FindClass("java/lang/Object");
    jmethodID toString =
        objectClass ? env->GetMethodID(objectClass, "toString", "()Ljava/lang/String;") : nullptr;
    if (toString != nullptr) {
        auto s = static_cast<jstring>(env->CallObjectMethod(t, toString));
        if (!env->ExceptionCheck() && s != nullptr) {
            if (auto got = TryFromJString(env, s)) text = std::move(*got);
        }
        // toString() threw, or its text could not be had: that error is not ours to report.
        env->ExceptionClear();
        if (s != nullptr) env->DeleteLocalRef(s);
    } else {
        env->ExceptionClear();
    }
    if (objectClass != nullptr) env->DeleteLocalRef(objectClass);
    env->DeleteLocalRef(t);
    return text;
}

// A method of a JDK class the bridge calls itself ("java/lang/System" named
// "java.lang.System" in errors); a failed lookup is that call's JavaError.
struct JdkMethod {
    jclass cls;
    jmethodID id;
};
JdkMethod FindJdkMethod(JNIEnv* env, const char* classPath, const char* className,
                        const char* method, const char* signature, bool isStatic) {
    jclass cls = env->FindClass(classPath);
    jmethodID id = nullptr;
    if (cls != nullptr)
        id = isStatic ? env->GetStaticMethodID(cls, method, signature)
                      : env->GetMethodID(cls, method, signature);
    if (id == nullptr) throw JavaError(className, method, TakeException(env));
    return {cls, id};
}

// The text of `s` for a call of cls.method; characters the VM cannot hand out
// are that call's JavaError, with the VM's error taken.
std::string FromJString(JNIEnv* env, jstring s, const std::string& cls,
                        const std::string& method) {
    auto text = TryFromJString(env, s);
    if (!text) throw JavaError(cls, method, TakeException(env));
    return std::move(*text);
}

jstring ToJString(JNIEnv* env, const std::string& text, const std::string& cls,
                  const std::string& method) {
    std::u16string u = Utf8ToUtf16(text);
    jstring s =
        env->NewString(reinterpret_cast<const jchar*>(u.data()), static_cast<jsize>(u.size()));
    if (s == nullptr) throw JavaError(cls, method, TakeException(env));
    return s;
}

std::string SlashName(std::string dotted) {
    std::replace(dotted.begin(), dotted.end(), '.', '/');
    return dotted;
}

// A local reference to the class, or nullptr with the VM's error pending.
jclass LoadClass(JNIEnv* env, const std::string& dotted) {
    if (g_appLoader == nullptr) return env->FindClass(SlashName(dotted).c_str());
    std::u16string u = Utf8ToUtf16(dotted);
    jstring name =
        env->NewString(reinterpret_cast<const jchar*>(u.data()), static_cast<jsize>(u.size()));
    if (name == nullptr) return nullptr;
    auto cls = static_cast<jclass>(env->CallObjectMethod(g_appLoader, g_loadClass, name));
    env->DeleteLocalRef(name);
    if (env->ExceptionCheck()) return nullptr;
    return cls;
}

// The kept global reference to the class (never to be deleted), found on first
// use; nullptr with the VM's error pending when there is no such class.
jclass KeptClass(JNIEnv* env, const std::string& dotted) {
    const std::string slash = SlashName(dotted);
    {
        std::lock_guard lock(g_classMutex);
        if (auto it = g_classes.find(slash); it != g_classes.end()) return it->second;
    }
    jclass local = LoadClass(env, dotted);
    if (local == nullptr) return nullptr;
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    if (global == nullptr) {
        env->ExceptionClear();
        throw std::bad_alloc();
    }
    std::lock_guard lock(g_classMutex);
    auto [it, added] = g_classes.emplace(slash, global);
    if (!added) env->DeleteGlobalRef(global);  // another thread was first
    return it->second;
}

// ---- objects ----

class JniObject : public JavaObject {
public:
    JniObject(std::string className, jclass cls, jobject obj)
        : className_(std::move(className)), cls_(cls), obj_(obj) {}
    ~JniObject() override {
        try {
            JNIEnv* env = Env();
            env->DeleteGlobalRef(obj_);
            env->DeleteGlobalRef(cls_);
        } catch (...) {
            // The VM is gone with the process; nothing to release.
        }
    }

    const std::string& ClassName() const override { return className_; }

    std::string ToString() override {
        JNIEnv* env = Env();
        LocalFrame frame(env, 8);
        jclass objectClass = env->FindClass("java/lang/Object");
        jmethodID id = objectClass
                           ? env->GetMethodID(objectClass, "toString", "()Ljava/lang/String;")
                           : nullptr;
        if (id == nullptr) throw JavaError(className_, "toString", TakeException(env));
        auto s = static_cast<jstring>(env->CallObjectMethod(obj_, id));
        if (env->ExceptionCheck()) throw JavaError(className_, "toString", TakeException(env));
        return s == nullptr ? std::string("null") : FromJString(env, s, className_, "toString");
    }

    JavaValue CallStatic(const std::string& method, const JavaArgs& args,
                         JavaType result) override {
        JNIEnv* env = Env();
        LocalFrame frame(env, static_cast<jint>(args.size()) + 8);
        const std::string sig = MethodSignature(args, result);
        jmethodID id = env->GetStaticMethodID(cls_, method.c_str(), sig.c_str());
        if (id == nullptr) throw JavaError(className_, method, TakeException(env), sig);

        std::vector<jvalue> jargs(args.size());
        for (size_t i = 0; i < args.size(); ++i) {
            const JavaArg& a = args[i];
            if (a.isText()) {
                jargs[i].l = ToJString(env, a.text(), className_, method);
            } else if (a.isInt()) {
                jargs[i].i = a.number();
            } else {
                jargs[i].z = a.flag() ? JNI_TRUE : JNI_FALSE;
            }
        }
        const jvalue* argv = jargs.data();
        auto check = [&] {
            if (env->ExceptionCheck()) throw JavaError(className_, method, TakeException(env), sig);
        };
        switch (result) {
            case JavaType::Void:
                env->CallStaticVoidMethodA(cls_, id, argv);
                check();
                return std::monostate{};
            case JavaType::Bool: {
                jboolean r = env->CallStaticBooleanMethodA(cls_, id, argv);
                check();
                return r != JNI_FALSE;
            }
            case JavaType::Int: {
                jint r = env->CallStaticIntMethodA(cls_, id, argv);
                check();
                return static_cast<int32_t>(r);
            }
            case JavaType::String: {
                auto r = static_cast<jstring>(env->CallStaticObjectMethodA(cls_, id, argv));
                check();
                if (r == nullptr) return std::optional<std::string>{};
                return std::optional<std::string>{FromJString(env, r, className_, method)};
            }
        }
        return std::monostate{};
    }

private:
    std::string className_;
    jclass cls_;   // global reference
    jobject obj_;  // global reference
};

// ---- the way back: Java code sends a message to a scene object ----

void JNICALL SendMessageNative(JNIEnv* env, jclass, jstring object, jstring method,
                               jstring payload) {
    if (object == nullptr || method == nullptr) {
        jclass npe = env->FindClass("java/lang/NullPointerException");
        if (npe) env->ThrowNew(npe, "NativeMessages.send: object and method must not be null");
        return;
    }
    // A text the VM cannot hand out leaves its OutOfMemoryError pending: return
    // at once so the Java caller gets it, and post nothing half-read.
    auto o = TryFromJString(env, object);
    if (!o) return;
    auto m = TryFromJString(env, method);
    if (!m) return;
    std::optional<std::string> p = std::string();
    if (payload != nullptr && !(p = TryFromJString(env, payload))) return;
    try {
        // Under the engines' life lock: an engine being destroyed on the main
        // thread is either still whole here or no longer found.
        if (!plat::engine::Engine::PostToCurrent(*o, *m, std::move(*p))) {
            plat::engine::Log::Error("Java message " + *o + "." + *m +
                                     " dropped: no engine is running");
        }
    } catch (const std::exception& e) {
        // No C++ exception may cross into the VM; nothing from the VM is pending here.
        jclass re = env->FindClass("java/lang/RuntimeException");
        if (re) env->ThrowNew(re, e.what());
    }
}

void RegisterNatives(JNIEnv* env) {
    LocalFrame frame(env, 4);
    jclass cls = KeptClass(env, kMessageClass);
    if (cls == nullptr)
        throw JavaError(kMessageClass, "send", TakeException(env));
    JNINativeMethod m{
        const_cast<char*>("send"),
        const_cast<char*>("(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"),
        reinterpret_cast<void*>(&SendMessageNative)};
    if (env->RegisterNatives(cls, &m, 1) != 0) {
        throw JavaError(kMessageClass, "send", TakeException(env));
    }
}

// Keeps the class loader of the app's classes (the one that loaded the message
// class) for lookups from threads that cannot see them.
void KeepAppClassLoader(JNIEnv* env) {
    LocalFrame frame(env, 8);
    jclass cls = KeptClass(env, kMessageClass);
    if (cls == nullptr) throw JavaError(kMessageClass, "getClassLoader", TakeException(env));
    jmethodID getLoader = FindJdkMethod(env, "java/lang/Class", "java.lang.Class",
                                        "getClassLoader", "()Ljava/lang/ClassLoader;", false)
                              .id;
    jobject loader = env->CallObjectMethod(cls, getLoader);
    if (env->ExceptionCheck() || loader == nullptr)
        throw JavaError("java.lang.Class", "getClassLoader", TakeException(env));
    jmethodID loadClass = FindJdkMethod(env, "java/lang/ClassLoader", "java.lang.ClassLoader",
                                        "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;", false)
                              .id;
    jobject global = env->NewGlobalRef(loader);
    if (global == nullptr) {
        env->ExceptionClear();
        throw std::bad_alloc();
    }
    g_loadClass = loadClass;
    g_appLoader = global;
}

}  // namespace

JvmOptions JvmOptions::DesktopSide(std::string jarPath, std::string dataDir,
                                   std::string settingsFile, std::string consent) {
    JvmOptions o;
    o.classPath.push_back(std::move(jarPath));
    o.systemProperties.emplace_back("shell.dataDir", std::move(dataDir));
    o.systemProperties.emplace_back("shell.settings", std::move(settingsFile));
    if (!consent.empty()) o.systemProperties.emplace_back("shell.consent", std::move(consent));
    o.warmUpClasses.push_back("com.android.UnityInteractHelper");
    return o;
}

std::shared_ptr<JniBridge> JniBridge::StartWith(const JvmOptions& options,
                                                void* (*createVm)(const JvmOptions&)) {
    std::lock_guard lock(g_startMutex);
    if (g_bridge) {
        if (g_bridge->options() != options) {
            throw std::logic_error(
                "the JVM of this process is already running with other options "
                "(a process hosts one JVM)");
        }
        return g_bridge;
    }
    if (g_vm == nullptr) g_vm = static_cast<JavaVM*>(createVm(options));
    // The VM exists from here on; a failed registration can be retried by a
    // later Start with the same options.
    RegisterNatives(Env());
    auto bridge = std::make_shared<JniBridge>(options);
    for (const auto& cls : options.warmUpClasses) bridge->WarmUp(cls);
    g_bridge = std::move(bridge);
    return g_bridge;
}

std::shared_ptr<JniBridge> JniBridge::Adopt(void* javaVm,
                                            const std::vector<std::string>& keptClasses) {
    std::lock_guard lock(g_startMutex);
    auto* vm = static_cast<JavaVM*>(javaVm);
    if (g_vm != nullptr && g_vm != vm) {
        throw std::logic_error("the Java bridge already runs on another VM");
    }
    if (g_bridge) return g_bridge;
    g_vm = vm;
    JNIEnv* env = Env();
    if (g_appLoader == nullptr) KeepAppClassLoader(env);
    RegisterNatives(env);
    for (const auto& name : keptClasses) {
        if (KeptClass(env, name) == nullptr) throw JavaError(name, "<class>", TakeException(env));
    }
    g_bridge = std::make_shared<JniBridge>(JvmOptions{});
    return g_bridge;
}

std::shared_ptr<JniBridge> JniBridge::Running() {
    std::lock_guard lock(g_startMutex);
    return g_bridge;
}

std::shared_ptr<JavaObject> JniBridge::NewObject(const std::string& className) {
    JNIEnv* env = Env();
    LocalFrame frame(env, 8);
    jclass cls = KeptClass(env, className);
    if (cls == nullptr) throw JavaError(className, "<init>", TakeException(env), "()V");
    jmethodID ctor = env->GetMethodID(cls, "<init>", "()V");
    if (ctor == nullptr) throw JavaError(className, "<init>", TakeException(env), "()V");
    jobject obj = env->NewObject(cls, ctor);
    if (env->ExceptionCheck() || obj == nullptr) {
        throw JavaError(className, "<init>", TakeException(env), "()V");
    }
    auto gcls = static_cast<jclass>(env->NewGlobalRef(cls));
    jobject gobj = env->NewGlobalRef(obj);
    if (gcls == nullptr || gobj == nullptr) {
        env->ExceptionClear();
        if (gcls != nullptr) env->DeleteGlobalRef(gcls);
        if (gobj != nullptr) env->DeleteGlobalRef(gobj);
        throw std::bad_alloc();
    }
    return std::make_shared<JniObject>(className, gcls, gobj);
}

void JniBridge::WarmUp(const std::string& className) {
    JNIEnv* env = Env();
    LocalFrame frame(env, 8);
    jclass cls = KeptClass(env, className);
    if (cls == nullptr) throw JavaError(className, "warmUp", TakeException(env), "()V");
    jmethodID id = env->GetStaticMethodID(cls, "warmUp", "()V");
    if (id == nullptr) throw JavaError(className, "warmUp", TakeException(env), "()V");
    env->CallStaticVoidMethod(cls, id);
    if (env->ExceptionCheck()) throw JavaError(className, "warmUp", TakeException(env), "()V");
}

void JniBridge::SetSystemProperty(const std::string& name, const std::string& value) {
    JNIEnv* env = Env();
    LocalFrame frame(env, 8);
    auto [system, set] =
        FindJdkMethod(env, "java/lang/System", "java.lang.System", "setProperty",
                      "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;", true);
    jstring n = ToJString(env, name, "java.lang.System", "setProperty");
    jstring v = ToJString(env, value, "java.lang.System", "setProperty");
    env->CallStaticObjectMethod(system, set, n, v);
    if (env->ExceptionCheck()) {
        throw JavaError("java.lang.System", "setProperty", TakeException(env));
    }
}

std::optional<std::string> JniBridge::GetSystemProperty(const std::string& name) {
    JNIEnv* env = Env();
    LocalFrame frame(env, 8);
    auto [system, get] = FindJdkMethod(env, "java/lang/System", "java.lang.System", "getProperty",
                                       "(Ljava/lang/String;)Ljava/lang/String;", true);
    jstring n = ToJString(env, name, "java.lang.System", "getProperty");
    auto r = static_cast<jstring>(env->CallStaticObjectMethod(system, get, n));
    if (env->ExceptionCheck()) {
        throw JavaError("java.lang.System", "getProperty", TakeException(env));
    }
    if (r == nullptr) return std::nullopt;
    return FromJString(env, r, "java.lang.System", "getProperty");
}

}  // namespace plat::java
