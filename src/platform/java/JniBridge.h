// The Java bridge over JNI, on one of two VMs:
//  - the desktop: Start creates the process's JVM (JNI invocation API; a
//    process can host only one, and only once: it lives until the process
//    ends). Start is built into the target StartupShell::desktop
//    (shell_java_jvm), the only one that links libjvm;
//  - an app: Adopt takes the VM that loaded this library (the JavaVM*
//    JNI_OnLoad receives); nothing here links libjvm.
// Either way the native method of com.kavri.shell.NativeMessages is
// registered, so Java code reaches the game with NativeMessages.send(object,
// method, payload). That entry may run on any Java thread; it only queues the
// message on the current engine (Engine::PostToCurrent; dropped with an error
// log when no engine exists), and the engine delivers it on the main thread
// between frames.
//
// Classes are found once and kept as global references. On an adopted VM
// they are loaded through the class loader of the app's classes (the one that
// loaded NativeMessages), since FindClass on a thread the VM did not start
// sees only the system classes (Android).
//
// Calls may come from any thread (a thread that is not yet attached to the JVM
// is attached as a daemon thread until it ends); the shell calls on the main thread.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/java/JavaBridge.h"

namespace plat::java {

struct JvmOptions {
    std::vector<std::string> classPath;  // jar files and class folders
    // Passed as -Dname=value.
    std::vector<std::pair<std::string, std::string>> systemProperties;
    // Raw VM options ("-Xmx256m"). "-Xrs" is always added: the host keeps its
    // own SIGINT/SIGTERM handling (the JVM still handles SIGSEGV itself).
    std::vector<std::string> vmOptions;
    // Classes (dotted names) whose static warmUp() Start calls once, in this
    // order, right after the VM is up: a fresh VM pays for class loading and
    // provider set-up on first use, which would otherwise land in the game's
    // first frames.
    std::vector<std::string> warmUpClasses;

    bool operator==(const JvmOptions&) const = default;

    // Options for the desktop Java side: its jar on the class path, the app's
    // data directory and the settings file as the properties shell.dataDir and
    // shell.settings; `consent` ("agree", "refuse", "ask") when not empty as shell.consent.
    // The helper class com.android.UnityInteractHelper is warmed up at start.
    static JvmOptions DesktopSide(std::string jarPath, std::string dataDir,
                                  std::string settingsFile, std::string consent = {});
};

class JniBridge : public JavaBridge {
public:
    // Starts the process's JVM with `options`, or returns the running bridge
    // when it was started with the same options. Throws std::logic_error when
    // it is already running with other options, std::runtime_error when the VM
    // cannot be created, JavaError when the message class is missing or a
    // warm-up class or its warmUp() is missing or throws.
    static std::shared_ptr<JniBridge> Start(const JvmOptions& options);
    // Takes the app's VM (`javaVm` is the JavaVM* of JNI_OnLoad; call there, on
    // the loading thread, whose class loader sees the app's classes), registers
    // the message entry and keeps the classes `keptClasses` (dotted names) and
    // the app's class loader for later lookups from any thread. Returns the
    // running bridge when it already runs on that VM. Throws std::logic_error
    // for a second VM, JavaError when the message class or a kept class is missing.
    static std::shared_ptr<JniBridge> Adopt(void* javaVm, const std::vector<std::string>& keptClasses);
    // The running bridge, nullptr before Start.
    static std::shared_ptr<JniBridge> Running();

    std::shared_ptr<JavaObject> NewObject(const std::string& className) override;

    // Calls the static void warmUp() of `className` on this thread (what Start
    // does for options.warmUpClasses). Throws JavaError when the class or the
    // method is missing or the method throws.
    void WarmUp(const std::string& className);

    // java.lang.System properties of the running VM (the desktop side reads
    // shell.dataDir and friends each time its helper object is created).
    void SetSystemProperty(const std::string& name, const std::string& value);
    std::optional<std::string> GetSystemProperty(const std::string& name);

    const JvmOptions& options() const { return options_; }

    // Public for make_shared; use Start.
    explicit JniBridge(JvmOptions options) : options_(std::move(options)) {}

private:
    // Start's body; createVm runs only when the process has no VM yet and
    // returns the new JavaVM*.
    static std::shared_ptr<JniBridge> StartWith(const JvmOptions& options,
                                                void* (*createVm)(const JvmOptions&));

    JvmOptions options_;
};

}  // namespace plat::java
