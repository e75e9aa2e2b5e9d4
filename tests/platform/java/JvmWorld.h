// The one JVM of a test process and the scratch space its tests share.
#pragma once
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "platform/java/JniBridge.h"

namespace jvmtest {

// Keys of this suite's own settings file (not the shipped demo keys), so the
// golden vectors below stay valid whatever the build settings hold.
inline constexpr const char* kTestSettings = R"({
  "shell": { "SignSuffix": " test" },
  "desktop": {
    "aes_key": "0123456789abcdef",
    "ngister_key": "test-ngister-key",
    "channel_name": "test-channel",
    "version_name": "2.3.4",
    "package_name": "com.example.jvmtest"
  }
})";

class JvmWorld {
public:
    static JvmWorld& Get() {
        static JvmWorld world;
        return world;
    }

    plat::java::JniBridge& bridge() { return *bridge_; }
    std::shared_ptr<plat::java::JniBridge> bridgePtr() { return bridge_; }
    const std::filesystem::path& settings() const { return settings_; }

    // A fresh, empty data directory (a first install).
    std::filesystem::path NewDataDir() {
        auto dir = root_ / ("data" + std::to_string(++dirs_));
        std::filesystem::create_directories(dir);
        return dir;
    }

    // Points the desktop side's next helper object at `dir`, with the suite's
    // settings and consent mode (empty: default).
    void Configure(const std::filesystem::path& dir, const std::string& consent = "") {
        bridge_->SetSystemProperty("shell.dataDir", dir.string());
        bridge_->SetSystemProperty("shell.settings", settings_.string());
        bridge_->SetSystemProperty("shell.consent", consent);
    }

private:
    JvmWorld() {
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() /
                ("shell-jvm-tests-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(root_);
        settings_ = root_ / "settings.json";
        std::ofstream(settings_) << kTestSettings;
        // Warmed up as the app's VM is, so every suite here meets the helper after it.
        bridge_ = plat::java::JniBridge::Start(plat::java::JvmOptions{
            {SHELL_JAVA_JAR, SHELL_PROBE_JAR},
            {{"shell.dataDir", NewDataDir().string()}, {"shell.settings", settings_.string()}},
            // No attach listener: it would leave a .java_pid<pid> socket in /tmp.
            {"-XX:+DisableAttachMechanism"},
            {"com.android.UnityInteractHelper", "com.kavri.shell.probe.BridgeProbe"}});
    }
    ~JvmWorld() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::filesystem::path root_;
    std::filesystem::path settings_;
    int dirs_ = 0;
    std::shared_ptr<plat::java::JniBridge> bridge_;
};

}  // namespace jvmtest
