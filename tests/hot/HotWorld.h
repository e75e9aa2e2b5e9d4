// One app for the hot-update loader suites: real releases packed into a
// temporary folder (module images in real bundles), an engine over them, a
// version manager whose lists the test fills, the launch controller with its
// loading screen, the bridge over a scripted Java side, and a script runtime
// of its own.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ShellTest.h"
#include "bundles/AssetbundleLoader.h"
#include "bundles/AssetbundleLoaderDown.h"
#include "hot/HotDllMgr.h"
#include "base/Debug.h"
#include "base/GameDefine.h"
#include "launch/GameEntry.h"
#include "launch/LauncherScene.h"
#include "launch/Loading.h"
#include "packer/Packer.h"
#include "packer/SourceFolder.h"
#include "platform/crypto/Digests.h"
#include "platform/bundle/BundleTestSupport.h"
#include "platform/engine/BundleSource.h"
#include "platform/engine/ComponentRegistry.h"
#include "platform/engine/Crypto.h"
#include "platform/engine/Engine.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Log.h"
#include "platform/engine/Ui.h"
#include "platform/script/BuiltinLibraries.h"
#include "platform/script/ModuleImage.h"
#include "platform/script/ScriptRuntime.h"
#include "platform/testing/FakeJavaSide.h"
#include "sdk/SdkMgr.h"
#include "sdk/SdkMono.h"
#include "versioning/DownloadConfig.h"
#include "versioning/VersionMgr.h"

namespace hottest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline std::string Md5Hex(const Bytes& bytes) {
    return plat::crypto::Md5Hex(bytes.data(), bytes.size());
}

// With no code given, the source of the built-in library of the same name is used. A name that
// matches none leaves the code empty.
inline Bytes LibraryImage(const std::string& name, std::string code = "") {
    plat::script::ModuleImage img;
    img.name = name;
    img.kind = plat::script::ModuleKind::Library;
    img.version = "1.0.0";
    if (code.empty())
        for (const auto& lib : plat::script::BuiltinLibraries())
            if (lib.name == name) code = std::string(lib.code);
    img.code = code;
    // The metadata is itself a small script; for System.dll it reads return { module =
    // "System.dll" }.
    img.metadata = "return { module = \"" + name + "\" }";
    return img.Encode();
}

// Differs from a library image in its kind and in carrying no metadata.
inline Bytes HotImage(const std::string& code, const std::string& name = "Assembly-CSharp.dll") {
    plat::script::ModuleImage img;
    img.name = name;
    img.kind = plat::script::ModuleKind::HotUpdate;
    img.version = "1.0.0";
    img.code = code;
    return img.Encode();
}

// The game code of most cases: one component type for the entry object.
inline const char* kEntryCode = R"lua(
Shell.Component("EntryBehaviour", {
  label = "",
  Start = function(self) Shell.Debug.Log("entry started: " .. self.label) end,
})
)lua";

// The argument replaces only the main module's script. Tests erase or add entries in the returned
// map before packing it.
inline std::map<std::string, Bytes> StandardModules(const std::string& hotCode = kEntryCode) {
    return {{"mscorlib.dll", LibraryImage("mscorlib.dll")},
            {"System.dll", LibraryImage("System.dll")},
            {"System.Core.dll", LibraryImage("System.Core.dll")},
            {"Assembly-CSharp.dll", HotImage(hotCode)}};
}

class HotWorld : public ShellTest {
public:
    void SetUp() override {
        plat::engine::RegisterUiComponents();
        SDK::SdkMono::RegisterType();
        Game::Loading::RegisterType();
        Game::GameEntry::RegisterType();
        UseNewRuntime();
    }
    void TearDown() override {
        versionMgr.reset();
        engine.reset();
        runtime.reset();
        // The loaders' caches hold the package files open.
        Game::ShellContext::Process().ResetForTests();
        plat::engine::ClosePackageFiles();
    }
    // Logging on and a script runtime of the test's own for the hot-update code.
    void UseNewRuntime() {
        Game::Debug::EnableLog = true;
        runtime = std::make_unique<plat::script::ScriptRuntime>();
        Kavri::Hot::HotDllMgr::SetRuntime(runtime.get());
    }

    // A packaged release of the modules (and the entry template) as a plain
    // package folder; returns what the packer wrote.
    packer::PackResult PackRelease(const std::string& tag,
                                   const std::map<std::string, Bytes>& modules,
                                   const std::string& entryType = "EntryBehaviour",
                                   plat::engine::FieldMap entryFields = {
                                       {"label", std::string("from the template")}}) {
        // The tag keeps the source, output and package folders apart, so one test can pack several
        // releases side by side.
        packer::SourceFolder src(tmp.path() / ("src-" + tag), "Android", "1.0.0");
        // The image is binary, so the view is given its size and does not end at the first zero
        // byte.
        for (const auto& [name, bytes] : modules)
            src.AddText(
                "appres/hybrid/" + name + ".bytes",
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        // One active object without children whose single component is named by type. The type
        // need not be registered yet when it is packed.
        plat::engine::ObjectTemplate entry{
            "Entry", true, {{entryType, std::move(entryFields)}}, {}};
        src.AddPrefab("AppRes/Entry/Entry.prefab", entry);
        src.Write();
        packer::PackOptions o;
        o.sourceDir = src.dir();
        o.outDir = tmp.path() / ("out-" + tag);
        o.key = std::string(Game::GameDefine::key());
        // StartApp uses this folder as the streaming assets path when it is given the same tag.
        o.assetsDir = tmp.path() / ("assets-" + tag);
        return packer::Pack(o);
    }

    // The engine over the package folder of `tag`, the version manager with the
    // package list, the loading screen, the launch controller and the bridge.
    void StartApp(const std::string& tag, const packer::PackResult& release) {
        plat::engine::EngineConfig config;
        config.persistentDataPath = (tmp.path() / "data").string();
        config.streamingAssetsPath = (tmp.path() / ("assets-" + tag)).string();
        fs::create_directories(config.persistentDataPath);
        engine = std::make_unique<plat::engine::Engine>(std::move(config));
        versionMgr = std::make_unique<Game::VersionMgr>();
        for (const auto& f : release.files) versionMgr->dicPackagePath.Set(f.path, f.md5);

        java = std::make_shared<plat::java::FakeJavaSide>();
        java->Answer("getClientInfo",
                     std::optional<std::string>(R"({"device_id":"dev-1","version_name":"1.0.2"})"));
        java->Answer("getNgister", std::optional<std::string>("fake-ngister"));
        SDK::SdkMgr::SetBackend(java);
        engine->CreateObject("QelUnityManager")->AddComponent<SDK::SdkMono>();
        SDK::SdkMgr::Instance().Init();

        launcher = engine->Instantiate(Game::LauncherTemplate());
        const Game::LauncherObjects found = Game::FindLauncherObjects(*engine);
        entry = found.entry;
        loading = found.loading;
        const Game::Loading::Controls& controls = loading->controls();
        netError = controls.netError;
        loginPanel = controls.wechatLogin;
        loginButton = controls.btn_Login;
        agree = controls.togAgree;
        Game::GameEntry::instance = entry;
    }

    // The bundle file of module `name` as the release holds it.
    fs::path PackagedFile(const std::string& tag, const std::string& name) const {
        // The release stores the bundles under lower-case names: Assembly-CSharp.dll is found as
        // assembly-csharp.dll.bytes.
        return tmp.path() / ("assets-" + tag) / "Android" /
               ("appres/hybrid/" + Lower(name) + ".bytes");
    }
    // The lambda takes an unsigned char because tolower is undefined for negative values.
    static std::string Lower(std::string s) {
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        return s;
    }
    // A module that is not in the release is a non-fatal failure: the test is marked failed but
    // runs on with an empty digest.
    static std::string ListedMd5(const packer::PackResult& r, const std::string& name) {
        std::string path = "appres/hybrid/" + Lower(name) + ".bytes";
        for (const auto& f : r.files)
            if (f.path == path) return f.md5;
        ADD_FAILURE() << "not in the release: " << path;
        return {};
    }

    // Keeps the order of the log, which lets tests compare whole sequences. It matches the start
    // of a message only, at any level.
    std::vector<std::string> Lines(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& m : log->Messages())
            if (m.starts_with(prefix)) out.push_back(m);
        return out;
    }
    std::vector<std::string> Errors() const {
        std::vector<std::string> out;
        for (const auto& e : log->Entries())
            if (e.level == plat::engine::LogLevel::Error) out.push_back(e.message);
        return out;
    }
    // Looks for the fragment anywhere in an error message, so tests can leave out the parts that
    // vary.
    bool ErrorContains(std::string_view fragment) const {
        for (const auto& e : Errors())
            if (e.find(fragment) != std::string::npos) return true;
        return false;
    }

    // Declared first and therefore destroyed last, after everything that may still refer to files
    // in it.
    bundle_test::TempDir tmp;
    std::unique_ptr<plat::script::ScriptRuntime> runtime;
    std::unique_ptr<plat::engine::Engine> engine;
    std::unique_ptr<Game::VersionMgr> versionMgr;
    std::shared_ptr<plat::java::FakeJavaSide> java;
    // These plain pointers are null until StartApp and point into the engine's objects. They must
    // not be used after TearDown has reset the engine.
    plat::engine::GameObject* launcher = nullptr;
    plat::engine::GameObject* netError = nullptr;
    plat::engine::GameObject* loginPanel = nullptr;
    plat::engine::Button* loginButton = nullptr;
    plat::engine::Toggle* agree = nullptr;
    Game::Loading* loading = nullptr;
    Game::GameEntry* entry = nullptr;
    // Captures from the construction of the fixture on, so lines from SetUp are included. It is
    // mutable so that the const helpers above can read it.
    mutable plat::engine::ScopedLogCapture log;
};

}  // namespace hottest
