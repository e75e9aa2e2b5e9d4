// The world the version manager runs in for the update and check rows: an
// engine on the real clock over a persistent directory and a package, the
// loading screen, a launch controller registered as running (its own launch
// not started) with its request builder, and the bridge on the scripted Java
// side. The reference server is told not to check the Java side's proof value.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "Harness.h"
#include "Net.h"
#include "platform/engine/Engine.h"

namespace plat::engine {
class GameObject;
}
namespace plat::java {
class FakeJavaSide;
}
namespace Game {
class GameEntry;
class Loading;
class VersionMgr;
}  // namespace Game

namespace bench {

// A resource list: "version,<v>" then "path,md5" lines.
std::string ListText(const std::string& version,
                     const std::vector<std::pair<std::string, std::string>>& entries);

// An app package (zip, entries stored) holding `listText` as its package list;
// returns the package directory URL "jar:file://<zip>!/assets".
std::string WritePackage(const fs::path& zip, const std::string& listText);

// A release folder for the reference server: `count` random files of `size`
// bytes named prefix + index + ".ab", and its server list "Version.txt" at
// `version`. Returns the list entries (path, md5).
std::vector<std::pair<std::string, std::string>> WriteRelease(const fs::path& dir,
                                                              const std::string& version, int count,
                                                              uint64_t size,
                                                              const std::string& prefix,
                                                              uint64_t seed);
// Replaces `path` by `text` through a rename, so a server never reads half of it.
void ReplaceFile(const fs::path& path, const std::string& text);

class World {
public:
    // `serverBase`: "http://127.0.0.1:PORT" of the reference server (the update
    // server and, below "/res/", the content server). `packageDir`: a folder or
    // "jar:file://<zip>!/assets" holding VersionFile/Version.txt.
    World(const fs::path& dataDir, const std::string& packageDir, const std::string& serverBase);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    plat::engine::Engine& engine() { return *engine_; }
    Game::VersionMgr& NewManager();
    Game::VersionMgr& manager() { return *mgr_; }

    // Runs the check to its callback on an engine ticking flat out; throws when
    // it stops with the network-error panel instead. Returns the callback's value.
    bool Check(FrameStats* stats = nullptr);
    // DownLoadFiles until its end callback, ticking flat out (fps 0) or at `fps`.
    // Returns the number of frames from the call to the callback.
    int64_t Download(int fps = 0, FrameStats* stats = nullptr);
    // DownLoadFiles flat out until its end callback (true) or the network-error panel.
    bool DownloadUntilPanel();

    bool PanelShown() const;
    // Frame numbers at which the loading bar was set, since the last call.
    std::vector<int64_t> TakeBarFrames();

private:
    void Tick(int fps, const std::function<bool()>& done, FrameStats* stats = nullptr);

    std::unique_ptr<plat::engine::Engine> engine_;
    std::shared_ptr<plat::java::FakeJavaSide> java_;
    Game::Loading* loading_ = nullptr;
    plat::engine::GameObject* netError_ = nullptr;
    Game::GameEntry* entry_ = nullptr;
    std::unique_ptr<Game::VersionMgr> mgr_;
    std::vector<int64_t> barFrames_;
};

}  // namespace bench
