// The Java bridge over JNI: one JVM inside this process (JNI invocation API).
//
// A process can host only one JVM, and only once: the first Start creates it
// and it lives until the process ends. Start also registers the native method
// of com.kavri.shell.NativeMessages (class of the desktop Java side jar), so
// Java code reaches the game with NativeMessages.send(object, method, payload).
// That entry may run on any Java thread; it only queues the message with
// Engine::PostMessage on the current engine (dropped with an error log when no
// engine exists), and the engine delivers it on the main thread between frames.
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
    JvmOptions options_;
};

}  // namespace plat::java
