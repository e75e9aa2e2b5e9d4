// JniBridge::Start: the desktop's own JVM, created in this process. Kept apart
// from the bridge so that a library loaded by an app's VM links no libjvm.
#include <jni.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/java/JniBridge.h"

namespace plat::java {

namespace {

// {"a.jar", "classes"} gives "a.jar:classes"; an empty list gives an empty string.
std::string JoinClassPath(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ':';
        out += p;
    }
    return out;
}

void* CreateVm(const JvmOptions& options) {
    std::vector<std::string> texts;
    texts.push_back("-Djava.class.path=" + JoinClassPath(options.classPath));
    for (const auto& [name, value] : options.systemProperties)
        texts.push_back("-D" + name + "=" + value);
    texts.push_back("-Xrs");
    texts.push_back("-Djava.awt.headless=true");
    for (const auto& o : options.vmOptions) texts.push_back(o);

    // Filled only once texts is complete: optionString points into the strings' own buffers, and a
    // later push_back could reallocate texts and leave those pointers dangling. texts must also
    // outlive the JNI_CreateJavaVM call.
    std::vector<JavaVMOption> vmOptions(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        vmOptions[i].optionString = texts[i].data();
        vmOptions[i].extraInfo = nullptr;
    }
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_6;
    args.nOptions = static_cast<jint>(vmOptions.size());
    args.options = vmOptions.data();
    // With JNI_FALSE, an option the VM does not recognise makes creation fail, so a mistyped entry
    // in vmOptions ends in the runtime_error below instead of being ignored.
    args.ignoreUnrecognized = JNI_FALSE;

    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    jint rc = JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &args);
    if (rc != JNI_OK) {
        throw std::runtime_error("cannot create the JVM (JNI_CreateJavaVM returned " +
                                 std::to_string(rc) + ")");
    }
    // env is dropped because it is valid only on the creating thread, while the JavaVM pointer can
    // serve any thread.
    return vm;
}

}  // namespace

std::shared_ptr<JniBridge> JniBridge::Start(const JvmOptions& options) {
    return StartWith(options, &CreateVm);
}

}  // namespace plat::java
