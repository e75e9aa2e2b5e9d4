// The asset facade's synchronous side, the scene loader and the atlas hook, on
// real bundles of a packaged release.
#include "bundles/SimpleLoader.h"

#include "bundles/BundleShellFixture.h"
#include "bundles/LevelLoadMgr.h"
#include "bundles/SpriteAltasMgr.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Ui.h"

#include <fstream>

namespace bundle_shell_test {
namespace {

using namespace AssetBundleFramework;
using namespace plat::engine;

// An entry of registered component types only, with fields.
ObjectTemplate EntryTemplate() {
    // The tree is built from the leaf up because push_back stores a copy: the button has to be
    // complete before it goes into the panel, and the panel before it goes into the entry. A
    // change made to button afterwards would not reach the entry.
    ObjectTemplate button = bundle_test::Obj("Button");
    button.components.push_back({"Button", {}});
    // The false makes the panel start inactive, which lets a test check that the flag survives
    // packing and instantiation, and that a child below an inactive object can still be found by
    // path.
    ObjectTemplate panel = bundle_test::Obj("Panel", false);
    panel.children.push_back(button);
    ObjectTemplate entry = bundle_test::Obj("Entry");
    entry.components.push_back({"TextLabel", {{"text", std::string("Start")}}});
    entry.children.push_back(panel);
    return entry;
}

// Packs a fresh release for each test but leaves starting the engine to the test, since the tests
// differ in the root they need: the zip package through a jar URL, or the same content as a plain
// folder.
class SimpleLoaderTest : public BundleShellFixture {
protected:
    void SetUp() override {
        BundleShellFixture::SetUp();
        packer::SourceFolder src(tmp / "src", "Android", "1.0.0");
        RegisterUiComponents();
        // The hero exists as a model and as a prefab under the same path without extension. The
        // prefab's root has another name, so a loader that picks the wrong extension is caught by
        // the name of the object it returns.
        src.AddPrefab("AppRes/Entry/Entry.prefab", EntryTemplate())
            .AddModel("AppRes/Hero/Hero.fbx", "HeroMesh", bundle_test::Obj("Hero"))
            .AddPrefab("AppRes/Hero/Hero.prefab", bundle_test::Obj("NotTheModel"))
            .AddAtlas("AppRes/Atlas/Main.spriteatlas", {"icon", "frame"})
            .AddScene("AppRes/Scenes/Battle.unity", "Battle",
                      {bundle_test::Obj("Ground"), bundle_test::Obj("Sky")});
        // The sources have to be on disk before Pack runs, because the packer is only given their
        // directory.
        src.Write();
        packer::PackOptions o;
        o.sourceDir = src.dir();
        o.outDir = tmp / "out";
        o.settingsFile = SettingsFile();
        o.assetsDir = tmp / "assets";  // the package as a plain folder too
        release = packer::Pack(o);
    }
    packer::PackResult release;
};

TEST_F(SimpleLoaderTest, InstantiateGameObjectPlacesACopyOfTheEntryUnderItsParent) {
    StartEngine("jar:file://" + release.package->string() + "!/assets");
    GameObject* parent = engine->CreateObject("GameEntry");
    // No extension is passed here, and the log line checked below shows that ".prefab" was
    // appended. The second copy passes the same extension explicitly and must find the same asset.
    GameObject* entry = SimpleLoader::InstantiateGameObject("AppRes/Entry/Entry", parent);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->parent(), parent);
    EXPECT_EQ(entry->name(), "Entry");
    ASSERT_TRUE(entry->FindChild("Panel/Button"));
    EXPECT_FALSE(entry->FindChild("Panel")->activeSelf());
    ASSERT_TRUE(entry->GetComponent<TextLabel>());
    EXPECT_EQ(entry->GetComponent<TextLabel>()->text(), "Start");
    EXPECT_TRUE(entry->FindChild("Panel/Button")->GetComponent<Button>());
    EXPECT_EQ(ErrorCount(), 0u);
    EXPECT_EQ(Lines({"Load Res: "}),
              std::vector<std::string>{"Load Res: AppRes/Entry/Entry.prefab"});

    // A second copy; at the scene root without a parent.
    GameObject* rootCopy =
        SimpleLoader::InstantiateGameObject("AppRes/Entry/Entry", nullptr, ".prefab");
    ASSERT_TRUE(rootCopy);
    EXPECT_EQ(rootCopy->parent(), nullptr);
    EXPECT_NE(rootCopy, entry);
    // A missing asset gives a null object and no exception, so callers have to test the result.
    EXPECT_EQ(SimpleLoader::InstantiateGameObject("AppRes/Missing", parent), nullptr);
}

TEST_F(SimpleLoaderTest, InstantiateMeshLoadsTheModelBundle) {
    StartEngine("jar:file://" + release.package->string() + "!/assets");
    GameObject* hero = SimpleLoader::InstantiateMesh("AppRes/Hero/Hero", nullptr);
    ASSERT_TRUE(hero);
    EXPECT_EQ(hero->name(), "Hero");
    EXPECT_EQ(Lines({"Load Res: "}), std::vector<std::string>{"Load Res: AppRes/Hero/Hero.fbx"});
    // Load takes the path with its extension, while InstantiateMesh above was given the path
    // without one and added ".fbx" itself.
    auto model = SimpleLoader::Load<ModelAsset>("AppRes/Hero/Hero.fbx");
    ASSERT_TRUE(model);
    EXPECT_EQ(model->mesh(), "HeroMesh");
}

TEST_F(SimpleLoaderTest, LoadTextReadsPlainFilesOnly) {
    // In the zip package: plain file access does not reach into it.
    StartEngine("jar:file://" + release.package->string() + "!/assets");
    const std::string jarFile = AssetbundleLoader::ROOT_PATH() + "/notes.txt";
    EXPECT_EQ(SimpleLoader::LoadText("notes.txt"), std::nullopt);
    // The line names the full path under the root, not the name passed in, so it shows which
    // directory was tried.
    EXPECT_EQ(Lines({jarFile}), std::vector<std::string>{jarFile + " not exist"});
    EXPECT_EQ(SimpleLoader::LoadText("../secret.txt"), std::nullopt);
    EXPECT_EQ(ErrorCount(), 1u);
}

TEST_F(SimpleLoaderTest, LoadTextFollowsTheVersionManagerAndDropsTheByteOrderMark) {
    StartEngine((tmp / "assets").string());
    // The first three bytes are the UTF-8 byte order mark. The \xBF escape ends there only because
    // p is not a hexadecimal digit; a text starting with a letter from a to f would be taken into
    // the escape. The temporary stream is closed at the end of the statement, so the file is
    // complete before it is read.
    std::ofstream(tmp / "assets/Android/notes.txt") << "\xEF\xBB\xBFpackaged";
    EXPECT_EQ(SimpleLoader::LoadText("notes.txt"), "packaged");
    fs::create_directories(persist());
    std::ofstream(persist() / "notes.txt") << "downloaded";
    versionMgr = std::make_unique<Game::VersionMgr>();
    EXPECT_EQ(SimpleLoader::LoadText("notes.txt"), "packaged");  // not listed as downloaded
    // The value is not the digest of the file, yet the downloaded text is returned below: for this
    // choice it is enough that the name is a key of the list.
    versionMgr->dicDownLoadLocalPath.Set("notes.txt", "md5");
    EXPECT_EQ(SimpleLoader::LoadText("notes.txt"), "downloaded");
    // The rule takes the path as passed: another spelling is not listed.
    versionMgr->dicDownLoadLocalPath.Set("NOTES.txt", "md5");
    // Now only the NOTES.txt spelling is listed while the downloaded file is still on disk, so
    // getting the packaged text shows that the key is compared case by case and that the file's
    // presence alone does not count.
    versionMgr->dicDownLoadLocalPath.Remove("notes.txt");
    EXPECT_EQ(SimpleLoader::LoadText("notes.txt"), "packaged");
}

TEST_F(SimpleLoaderTest, LoadTextReadsOnlyInsideThePersistentAndPackageDirectories) {
    StartEngine((tmp / "assets").string());
    fs::create_directories(tmp / "outside");
    fs::create_directories(persist() / "mods");
    std::ofstream(tmp / "outside/notes.txt") << "outside";
    std::ofstream(persist() / "mods/notes.txt") << "inside";
    versionMgr = std::make_unique<Game::VersionMgr>();
    // When listed is true the file is looked for under downloadPath, otherwise under rootPath; the
    // other path has no part in that row's result. A null text means that the read must be
    // refused.
    struct Case {
        std::string rootPath, downloadPath;
        bool listed;
        std::optional<std::string> text;
    };
    const std::string outside = (tmp / "outside").string();
    // The second row starts with the persistent directory's own path but leaves it through "..",
    // so a plain comparison of string prefixes would let it pass. The last two rows show that a
    // subdirectory of an allowed directory is accepted on either route.
    for (const Case& c : std::vector<Case>{
             {outside, persist().string(), false, std::nullopt},
             {(persist() / "../outside").string(), persist().string(), false, std::nullopt},
             {(tmp / "assets/Android").string(), outside, true, std::nullopt},
             {(persist() / "mods").string(), persist().string(), false, "inside"},
             {(tmp / "assets/Android").string(), (persist() / "mods").string(), true, "inside"},
         }) {
        SCOPED_TRACE(c.rootPath + " | " + c.downloadPath);
        AssetbundleLoader::ROOT_PATH() = c.rootPath;
        AssetbundleLoader::Download_Path() = c.downloadPath;
        // The version manager lives across the rows, so the entry must be removed explicitly: row
        // three lists the file, and row four would otherwise read from the download path.
        if (c.listed) versionMgr->dicDownLoadLocalPath.Set("notes.txt", "md5");
        else versionMgr->dicDownLoadLocalPath.Remove("notes.txt");
        log->Clear();
        EXPECT_EQ(SimpleLoader::LoadText("notes.txt"), c.text);
        // The message carries the path as it was put together, not a resolved one, so the second
        // row expects its ".." in the text.
        const std::string file = (c.listed ? c.downloadPath : c.rootPath) + "/notes.txt";
        if (c.text)
            EXPECT_EQ(ErrorCount(), 0u);
        else
            EXPECT_EQ(Errors(), std::vector<std::string>{"Refused text file " + file +
                                                         ": outside the persistent and package "
                                                         "directories"});
    }
}

TEST_F(SimpleLoaderTest, AtlasHookAnswersByTagAndStaysAfterItsComponent) {
    StartEngine("jar:file://" + release.package->string() + "!/assets");
    GameObject* host = engine->CreateObject("Atlas");
    auto* mgr = host->AddComponent<SpriteAltasMgr>();
    EXPECT_EQ(SpriteAtlas::AtlasRequestedHandlerCount(), 0u);  // registers on its first frame
    engine->Tick(0.02);
    EXPECT_EQ(SpriteAtlas::AtlasRequestedHandlerCount(), 1u);

    std::vector<std::shared_ptr<SpriteAtlas>> answers;
    // The answers are counted right after the two requests with no frame in between, so the
    // handler has to call the action before RequestAtlas returns.
    auto action = [&](std::shared_ptr<SpriteAtlas> a) { answers.push_back(std::move(a)); };
    SpriteAtlas::RequestAtlas("Main", action);
    SpriteAtlas::RequestAtlas("Nothing", action);
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[0]);
    EXPECT_EQ(answers[0]->sprites(), (std::vector<std::string>{"icon", "frame"}));
    EXPECT_EQ(answers[1], nullptr);  // an unknown tag is still answered

    // The component is gone after this frame, but its handler goes on answering, so the handler
    // must not rely on the component being alive.
    engine->Destroy(mgr);
    engine->Tick(0.02);
    answers.clear();
    EXPECT_EQ(SpriteAtlas::RequestAtlas("Main", action), 1u);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0]);

    // A second component (here made by its registered name) adds a second handler.
    SpriteAltasMgr::RegisterType();
    // The count becomes 2, not 1, because the handler of the destroyed component is still
    // registered. Handlers add up with each component that reaches its first frame.
    ASSERT_TRUE(engine->CreateObject("Atlas2")->AddComponent(SpriteAltasMgr::kTypeName));
    engine->Tick(0.02);
    EXPECT_EQ(SpriteAtlas::AtlasRequestedHandlerCount(), 2u);
}

TEST_F(SimpleLoaderTest, SceneFromABundleLoadsAtOnceOrInTheBackground) {
    StartEngine("jar:file://" + release.package->string() + "!/assets");
    EXPECT_THROW(LevelLoadMgr::LoadLevelSync("Battle"),
                 std::runtime_error);  // its bundle is not open yet
    ASSERT_TRUE(AssetbundleLoader::LoadAssetBundleDependcy("AppRes/Scenes/Battle.unity"));
    // This object belongs to neither scene root list; its absence from the roots after the next
    // frame shows that the load replaces the scene's content instead of adding to it.
    engine->CreateObject("Old");
    LevelLoadMgr::LoadLevelSync("Battle");
    engine->Tick(0.02);
    std::vector<std::string> roots;
    for (auto* r : engine->Roots()) roots.push_back(r->name());
    EXPECT_EQ(roots, (std::vector<std::string>{"Ground", "Sky"}));

    auto op = LevelLoadMgr::LoadLevelAsync("Battle");
    ASSERT_TRUE(op);
    // The operation must not be finished when it is handed back, even though the bundle is already
    // open. Its progress comes from the frames ticked below.
    EXPECT_FALSE(op->isDone);
    ASSERT_TRUE(engine->TickUntil([&] { return op->isDone; }, 5));
    EXPECT_EQ(engine->activeSceneName(), "Battle");
}

}  // namespace
}  // namespace bundle_shell_test
