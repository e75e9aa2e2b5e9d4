// An on-demand release (A -> B, C; B -> D) served by the scripted transport at
// http://cdn.test/res/, a downloader, and quick retries.
#pragma once
#include <map>
#include <set>

#include "bundles/BundleShellFixture.h"
#include "platform/testing/FakeTransport.h"
#include "versioning/RetryPolicy.h"

namespace bundle_shell_test {

// Packs a small "Level" release and answers requests for it from a fake transport, so on-demand
// loading runs without a network. A test first scripts the replies it wants to differ, then calls
// MakeDownloader, which serves the remaining files and normally fetches the list, and then
// advances the engine with Tick. Script has to come before MakeDownloader, because the defaults
// skip only paths already scripted.
class OnDemandFixture : public BundleShellFixture {
protected:
    // The trailing slash matters: paths are appended directly, and Requested cuts off exactly this
    // length.
    static constexpr const char* kBase = "http://cdn.test/res/";

    void SetUp() override {
        BundleShellFixture::SetUp();
        packer::SourceFolder src(tmp / "src", "Level", "2.0.1");
        src.AddPrefab("Levels/A.prefab", bundle_test::Obj("A"),
                      {"Levels/B.bytes", "Levels/C.bytes"})
            .AddText("Levels/B.bytes", "b", {"Levels/D.bytes"})
            .AddText("Levels/C.bytes", "c")
            .AddText("Levels/D.bytes", "d");
        release = Pack(src, tmp / "out");
        StartEngine((tmp / "package").string());
        // Set after the base SetUp, which resets GameDefine.
        Game::GameDefine::ResURL = kBase;
    }
    void TearDown() override {
        downloader.reset();
        BundleShellFixture::TearDown();
    }

    // Replies for one path (in order; the last stays). Paths not scripted are
    // served with their release bytes.
    void Script(const std::string& path, plat::http::FakeTransport::Reply reply) {
        scripted_.insert(path);
        fake->On(kBase + path, std::move(reply));
    }
    void ServeRest() {
        for (auto& f : release.files)
            if (!scripted_.count(f.path))
                Script(f.path, plat::http::FakeTransport::Reply::Bytes(Bytes(f.path)));
        // Handled apart from the loop because the list's text comes from the pack result and not
        // from a content file.
        if (!scripted_.count("Level.txt"))
            Script("Level.txt", plat::http::FakeTransport::Reply::Ok(release.listText));
    }
    plat::engine::Bytes Bytes(const std::string& path) const {
        return bundle_test::ReadBytes(release.contentDir / path);
    }
    void MakeDownloader(bool fetchList = true) {
        ServeRest();
        downloader = std::make_unique<AssetBundleFramework::VersionDownMgr>();
        Game::RetrySettings quick;
        quick.initialDelay = 0.05f;
        quick.maxDelay = 0.2f;
        // Without jitter the retry waits are the same in each run.
        quick.jitter = 0;
        quick.maxFailures = 3;
        downloader->SetRetryPolicy(Game::RetryPolicy(quick));
        if (fetchList) {
            bool done = false;
            // Waits for an answer, not for success: the result is ignored, so a test may script a
            // list that fails.
            downloader->InitDownLoad([&](bool) { done = true; });
            ASSERT_TRUE(engine->TickUntil([&] { return done; }, 20));
        }
    }
    // Requested paths below the base, in order.
    std::vector<std::string> Requested() const {
        std::vector<std::string> out;
        for (auto& s : fake->sent()) out.push_back(s.url.substr(std::string(kBase).size()));
        return out;
    }
    bool Tick(const std::function<bool()>& until, int frames = 400) {
        // By default at most 400 frames of 1/60, about 6.7 seconds of engine time.
        return engine->TickUntil(until, frames, 1.0 / 60);
    }
    void Store(const std::string& path) {
        fs::create_directories((persist() / path).parent_path());
        fs::copy_file(release.contentDir / path, persist() / path,
                      fs::copy_options::overwrite_existing);
    }

    // Installed when the fixture is constructed, so it is in place before SetUp starts the engine.
    plat::http::FakeTransport::Installed fake = plat::http::FakeTransport::Install();
    packer::PackResult release;
    std::set<std::string> scripted_;
};

}  // namespace bundle_shell_test
