// A fresh engine, clean loader state, logging on and captured, and real
// releases packed into a temporary folder with the build's bundle key.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ShellTest.h"
#include "bundles/AssetbundleLoader.h"
#include "bundles/AssetbundleLoaderDown.h"
#include "bundles/BundlesContext.h"
#include "bundles/VersionDownMgr.h"
#include "base/Debug.h"
#include "base/GameDefine.h"
#include "packer/Packer.h"
#include "packer/SourceFolder.h"
#include "platform/bundle/BundleTestSupport.h"
#include "platform/engine/Asset.h"
#include "platform/engine/BundleFormat.h"
#include "platform/engine/BundleSource.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Log.h"
#include "versioning/DownloadConfig.h"
#include "versioning/VersionMgr.h"

namespace bundle_shell_test {

namespace fs = std::filesystem;

// Gives bundle and downloader tests an engine that they start themselves, plus helpers to build
// input files and read the captured log. A test calls StartEngine with a package location, makes
// content with Pack, WriteManifest or WriteBundle, and then checks files under persist() and the
// log. The two direct writers seal with the same BundleKey. Process-wide state is changed here
// too, so TearDown undoes it after the objects that use it are gone.
class BundleShellFixture : public ShellTest {
protected:
    void SetUp() override { Game::Debug::EnableLog = true; }
    void TearDown() override {
        // The downloader goes first and the engine last, because the downloader keeps its host
        // object in the engine. The process context is reset once none of the three is left.
        downloader.reset();
        versionMgr.reset();
        engine.reset();
        Game::ShellContext::Process().ResetForTests();
        plat::engine::ClosePackageFiles();
    }

    // Package directory: a plain folder or a jar URL.
    void StartEngine(const std::string& streamingAssets, const std::string& dataPath = "") {
        plat::engine::EngineConfig config;
        config.persistentDataPath = persist().string();
        config.streamingAssetsPath = streamingAssets;
        config.dataPath = dataPath;
        // The folder exists before the engine is built on it, so tests can also drop files into it
        // right after StartEngine.
        fs::create_directories(persist());
        engine = std::make_unique<plat::engine::Engine>(std::move(config));
    }
    fs::path persist() const { return tmp.path() / "persist"; }

    static std::string BundleKey() { return std::string(Game::GameDefine::key()); }
    static std::string SettingsFile() {
        // SHELL_BINARY_DIR is a macro that the build must define as a string literal.
        return std::string(SHELL_BINARY_DIR) + "/settings/settings.json";
    }

    packer::PackResult Pack(const packer::SourceFolder& src, const fs::path& out) {
        // The source tree has to be on disk before packer::Pack runs, since the packer is given
        // just its folder.
        src.Write();
        packer::PackOptions o;
        o.sourceDir = src.dir();
        o.outDir = out;
        o.settingsFile = SettingsFile();
        return packer::Pack(o);
    }

    // A manifest bundle written directly, for graphs the packer refuses (cycles).
    void WriteManifest(const fs::path& file, const std::string& build,
                       const std::vector<plat::engine::ManifestEntry>& entries) {
        namespace bf = plat::engine::bundle_format;
        bf::AssetRecord rec{plat::engine::AssetKind::Manifest, "AssetBundleManifest",
                            bf::EncodeManifest(entries)};
        bundle_test::WriteBytes(file, bf::SealBundle(build, {rec}, BundleKey()));
    }

    // A bundle written directly, named `name`, holding one text asset.
    void WriteBundle(const fs::path& file, const std::string& name, const std::string& text) {
        namespace bf = plat::engine::bundle_format;
        bf::AssetRecord rec{plat::engine::AssetKind::Text, "Text",
                            plat::engine::Bytes(text.begin(), text.end())};
        bundle_test::WriteBytes(file, bf::SealBundle(name, {rec}, BundleKey()));
    }

    // Log messages that start with any of the prefixes, in order.
    std::vector<std::string> Lines(const std::vector<std::string>& prefixes) const {
        std::vector<std::string> out;
        for (auto& m : log->Messages())
            for (auto& p : prefixes)
                if (m.starts_with(p)) {
                    // The break takes a message once even when several prefixes match it.
                    out.push_back(m);
                    break;
                }
        return out;
    }
    size_t ErrorCount() const {
        // The entries are held in a local so that begin and end belong to the same sequence.
        auto e = log->Entries();
        return static_cast<size_t>(
            std::count_if(e.begin(), e.end(), [](const plat::engine::LogEntry& x) {
                return x.level == plat::engine::LogLevel::Error;
            }));
    }
    std::vector<std::string> Errors() const {
        std::vector<std::string> out;
        for (auto& e : log->Entries())
            if (e.level == plat::engine::LogLevel::Error) out.push_back(e.message);
        return out;
    }

    // Declared first and so destroyed last: the folder outlives the engine and the managers that
    // work in it.
    bundle_test::TempDir tmp;
    std::unique_ptr<plat::engine::Engine> engine;
    std::unique_ptr<Game::VersionMgr> versionMgr;
    std::unique_ptr<AssetBundleFramework::VersionDownMgr> downloader;
    // Mutable so that the const helpers above can read the capture.
    mutable plat::engine::ScopedLogCapture log;
};

}  // namespace bundle_shell_test
