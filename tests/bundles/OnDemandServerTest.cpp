// The on-demand path end to end over libcurl against the reference server:
// the list, the manifest and the bundles fetched, a damaged answer refused by
// its digest and fetched again.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/GameDefine.h"
#include "bundles/BundleShellFixture.h"
#include "bundles/SimpleLoader.h"
#include "packer/ListSigner.h"
#include "platform/engine/Files.h"
#include "platform/testing/ServerProcess.h"
#include "versioning/RetryPolicy.h"

namespace bundle_shell_test {
namespace {

using namespace AssetBundleFramework;
using plat::http::ServerProcess;

class OnDemandServerTest : public BundleShellFixture {
protected:
    // The engine, a downloader on the server's content base, and its list fetched.
    void DownloaderWithList(const ServerProcess& server) {
        StartEngine((tmp / "package").string());
        Game::GameDefine::ResURL = server.contentBase();
        downloader = std::make_unique<VersionDownMgr>();
        std::optional<bool> listed;
        downloader->InitDownLoad([&](bool ok) { listed = ok; });
        ASSERT_TRUE(ServerProcess::TickUntil(*engine, [&] { return listed.has_value(); }));
        ASSERT_TRUE(*listed);
    }
};

TEST_F(OnDemandServerTest, TemplateArrivesFromTheContentServerDespiteADamagedAnswer) {
    packer::SourceFolder src(tmp / "src", "Level", "2.0.1");
    plat::engine::ObjectTemplate tree = bundle_test::Obj("Boss");
    tree.children.push_back(bundle_test::Obj("Panel"));
    tree.children[0].children.push_back(bundle_test::Obj("Button"));
    src.AddPrefab("Levels/Boss.prefab", tree, {"Levels/boss.bytes"})
        .AddText("Levels/boss.bytes", std::string(200000, 's'));
    auto release = Pack(src, tmp / "out");
    ServerProcess server({"--level", release.contentDir.string()});
    server.AddFault(R"({"path":"/res/levels/boss.bytes","kind":"corrupt","count":1})");

    ASSERT_NO_FATAL_FAILURE(DownloaderWithList(server));
    Game::RetrySettings quick;
    quick.initialDelay = 0.05f;
    quick.jitter = 0;
    downloader->SetRetryPolicy(Game::RetryPolicy(quick));

    plat::engine::GameObject* parent = engine->CreateObject("Stage");
    plat::engine::GameObject* boss = nullptr;
    SimpleLoader::InstantiateGameObjectDown("Levels/Boss", parent,
                                            [&](plat::engine::GameObject* g) { boss = g; });
    ASSERT_TRUE(ServerProcess::TickUntil(*engine, [&] { return boss != nullptr; }));
    EXPECT_EQ(boss->name(), "Boss");
    EXPECT_TRUE(boss->FindChild("Panel/Button"));
    for (auto& f : release.files)
        EXPECT_EQ(bundle_test::ReadBytes(persist() / f.path),
                  bundle_test::ReadBytes(release.contentDir / f.path))
            << f.path;
    auto stats = server.Stats();
    EXPECT_EQ(stats.Count("/res/levels/boss.bytes"), 2u);  // the damaged answer and the good one
    EXPECT_EQ(stats.Count("/res/Level"), 1u);
    EXPECT_EQ(ErrorCount(), 0u);
}

// With a list key in the build, the on-demand list is used only when its
// signature holds; a list that fails it is refused as a failed fetch.
TEST_F(OnDemandServerTest, TheOnDemandListIsUsedOnlyWhenItsSignatureHolds) {
    const fs::path key = tmp / "level.pem";
    ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out " + key.string()).c_str()), 0);
    packer::SourceFolder src(tmp / "src", "Level", "2.0.1");
    src.AddText("Levels/boss.bytes", "boss");
    src.Write();
    packer::PackOptions o;
    o.sourceDir = src.dir();
    o.outDir = tmp / "out";
    o.settingsFile = SettingsFile();
    o.signKey = key;
    auto release = packer::Pack(o);
    ServerProcess server({"--level", release.contentDir.string()});

    StartEngine((tmp / "package").string());
    Game::GameDefine::ResURL = server.contentBase();
    Game::GameDefine::OverrideListPublicKey(packer::ListSigner(key).PublicKeyBase64());
    auto listWith = [&](const std::string& signature) {
        std::ofstream(release.contentDir / "Level.txt.sig", std::ios::binary) << signature;
        downloader = std::make_unique<VersionDownMgr>();
        std::optional<bool> listed;
        downloader->InitDownLoad([&](bool ok) { listed = ok; });
        EXPECT_TRUE(ServerProcess::TickUntil(*engine, [&] { return listed.has_value(); }));
        return listed.value_or(false);
    };
    const auto goodBytes = bundle_test::ReadBytes(*release.signatureFile);
    const std::string good(goodBytes.begin(), goodBytes.end());
    std::string flipped = good;
    flipped[good.find("version=") + 8] ^= 1;  // the statement names another release
    EXPECT_FALSE(listWith(flipped));
    EXPECT_TRUE(log->ContainsSubstring("Level.txt.sig does not match its statement"));
    EXPECT_TRUE(downloader->list().empty());
    EXPECT_TRUE(listWith(good));
    EXPECT_TRUE(downloader->list().Find("levels/boss.bytes"));
}

// An on-demand body goes into a file beside its copy while it arrives (its memory does
// not grow with the file): while the server holds the rest back, the bytes so far are
// on disk under the partial name; then the whole copy is stored and nothing is left.
TEST_F(OnDemandServerTest, ABodyIsWrittenBesideItsCopyWhileItArrives) {
    packer::SourceFolder src(tmp / "src", "Level", "2.0.1");
    std::string body(400000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
    src.AddText("Levels/big.bytes", body);
    auto release = Pack(src, tmp / "out");
    ServerProcess server({"--level", release.contentDir.string()});
    server.AddFault(
        R"({"path":"/res/levels/big.bytes","kind":"stall","count":1,"after":100000,"seconds":3})");

    ASSERT_NO_FATAL_FAILURE(DownloaderWithList(server));
    std::string md5;
    for (auto& f : release.files)
        if (f.path == "levels/big.bytes") md5 = f.md5;
    ASSERT_FALSE(md5.empty());

    bool stored = false;
    downloader->TryGetRes("levels/big.bytes", [&](bool ok) { stored = ok; });
    const fs::path target = persist() / "levels/big.bytes";
    const fs::path partial = target.string() + "." + md5 + ".part";
    ASSERT_TRUE(ServerProcess::TickUntil(*engine, [&] {
        std::error_code ec;
        return stored || fs::file_size(partial, ec) == 100000;
    }));
    EXPECT_FALSE(stored) << "the stall should hold the body back";
    EXPECT_FALSE(fs::exists(target));
    ASSERT_TRUE(ServerProcess::TickUntil(*engine, [&] { return stored; }));
    EXPECT_EQ(bundle_test::ReadBytes(target), bundle_test::ReadBytes(release.contentDir / "levels/big.bytes"));
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(target.parent_path())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"big.bytes"});
    EXPECT_EQ(ErrorCount(), 0u);
}

// Several files fetched at once over real connections: while the server holds the
// first body back, the files asked after it arrive and are answered; the held one
// is answered last, whole. One request per file.
TEST_F(OnDemandServerTest, FilesAskedTogetherAreFetchedAtOnceSoAHeldBackOneHoldsNoOtherBack) {
    packer::SourceFolder src(tmp / "src", "Level", "2.0.1");
    const std::vector<std::string> names{"slow", "one", "two", "three", "four", "five"};
    for (size_t n = 0; n < names.size(); ++n) {
        std::string body(150000 + n * 1000, '\0');
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i + n) * 131 % 251);
        src.AddText("Levels/" + names[n] + ".bytes", body);
    }
    auto release = Pack(src, tmp / "out");
    ServerProcess server({"--level", release.contentDir.string()});
    server.AddFault(
        R"({"path":"/res/levels/slow.bytes","kind":"stall","count":1,"after":50000,"seconds":3})");

    ASSERT_NO_FATAL_FAILURE(DownloaderWithList(server));
    downloader->SetConcurrency(4);
    downloader->SetLookahead(0);

    std::vector<std::string> answered;
    for (auto& n : names)
        downloader->TryGetRes("levels/" + n + ".bytes", [&answered, n](bool) { answered.push_back(n); });
    EXPECT_EQ(downloader->inFlight(), 4u);
    ASSERT_TRUE(ServerProcess::TickUntil(*engine, [&] { return answered.size() == names.size(); }));
    ASSERT_EQ(answered.size(), names.size());
    EXPECT_EQ(answered.back(), "slow");
    for (auto& n : names) {
        const std::string path = "levels/" + n + ".bytes";
        EXPECT_EQ(bundle_test::ReadBytes(persist() / path),
                  bundle_test::ReadBytes(release.contentDir / path))
            << path;
        EXPECT_EQ(server.Stats().Count("/res/" + path), 1u) << path;
    }
    EXPECT_EQ(ErrorCount(), 0u);
}

// Many files asked at once are all handed to the download engine (K carried, the rest
// behind them, each started the moment one ends and stored off the main thread): each
// is fetched once and answered once, whole; a second request for one of them is
// answered from the copy the first stores, never by a second fetch.
TEST_F(OnDemandServerTest, ManyFilesAskedAtOnceAreEachFetchedOnceAndAnsweredOnceWhole) {
    packer::SourceFolder src(tmp / "src", "Level", "2.0.1");
    const int count = 40;
    for (int n = 0; n < count; ++n) {
        std::string body(20000 + n, '\0');
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + n) % 251);
        src.AddText("Levels/f" + std::to_string(n) + ".bytes", body);
    }
    auto release = Pack(src, tmp / "out");
    ServerProcess server({"--level", release.contentDir.string()});
    ASSERT_NO_FATAL_FAILURE(DownloaderWithList(server));
    downloader->SetConcurrency(3);

    std::map<std::string, int> answers;
    auto path = [](int n) { return "levels/f" + std::to_string(n) + ".bytes"; };
    for (int n = 0; n < count; ++n)
        downloader->TryGetRes(path(n), [&answers, p = path(n)](bool) { ++answers[p]; });
    bool again = false;
    downloader->TryGetRes(path(0), [&](bool) { again = true; });
    // Files are stored off the main thread as they arrive: the copy may be whole by now.
    EXPECT_EQ(downloader->inFlight(), static_cast<size_t>(count));
    EXPECT_LE(downloader->queued(), 1u);
    ASSERT_TRUE(ServerProcess::TickUntil(
        *engine, [&] { return again && answers.size() == static_cast<size_t>(count); }));
    engine->Tick(0.1);
    for (int n = 0; n < count; ++n) {
        EXPECT_EQ(answers[path(n)], 1) << path(n);
        EXPECT_EQ(server.Stats().Count("/res/" + path(n)), 1u) << path(n);
        EXPECT_EQ(bundle_test::ReadBytes(persist() / path(n)),
                  bundle_test::ReadBytes(release.contentDir / path(n)))
            << path(n);
    }
    EXPECT_FALSE(downloader->busy());
    EXPECT_EQ(ErrorCount(), 0u);
}

// A downloaded copy's data is on disk before its request is answered, flushed on the
// transport's threads; the main thread waits for no flush at all, and the folder's
// entry of the copy's rename is flushed after the answer, off the main thread too.
TEST_F(OnDemandServerTest, ACopyIsFlushedOffTheMainThreadBeforeItsRequestIsAnswered) {
    packer::SourceFolder src(tmp / "src", "Level", "2.0.1");
    src.AddText("Levels/boss.bytes", std::string(100000, 'b'));
    auto release = Pack(src, tmp / "out");
    ServerProcess server({"--level", release.contentDir.string()});
    ASSERT_NO_FATAL_FAILURE(DownloaderWithList(server));

    struct Flush {
        std::string path;
        bool onMain;
        bool afterAnswer;
    };
    std::mutex mutex;
    std::vector<Flush> flushes;
    std::atomic<bool> answered{false};
    const auto mainThread = std::this_thread::get_id();
    plat::engine::SetFlushObserverForTests([&](const std::string& path) {
        std::lock_guard lock(mutex);
        flushes.push_back({path, std::this_thread::get_id() == mainThread, answered.load()});
    });
    struct Unobserve {
        ~Unobserve() { plat::engine::SetFlushObserverForTests({}); }
    } unobserve;
    auto seen = [&](auto match) {
        std::lock_guard lock(mutex);
        return std::any_of(flushes.begin(), flushes.end(), match);
    };

    const std::string target = (persist() / "levels/boss.bytes").string();
    downloader->TryGetRes("levels/boss.bytes", [&](bool) { answered = true; });
    ASSERT_TRUE(ServerProcess::TickUntil(*engine, [&] { return answered.load(); }));
    EXPECT_TRUE(seen([&](const Flush& f) { return f.path.starts_with(target + ".") && !f.afterAnswer; }))
        << "the copy's data was not flushed before its answer";
    ASSERT_TRUE(ServerProcess::TickUntil(*engine, [&] {
        return seen([&](const Flush& f) { return f.path == (persist() / "levels").string(); });
    })) << "the folder of the copy was never flushed";
    EXPECT_FALSE(seen([](const Flush& f) { return f.onMain; })) << "a flush ran on the main thread";
    EXPECT_EQ(bundle_test::ReadBytes(target),
              bundle_test::ReadBytes(release.contentDir / "levels/boss.bytes"));
    EXPECT_EQ(ErrorCount(), 0u);
}

}  // namespace
}  // namespace bundle_shell_test
