// The service interface as the hot-update code sees it: one module per area,
// each checking from the script side what the C++ side then confirms.
#include "hot/ServiceBindings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "HotWorld.h"
#include "net/NetUrl.h"
#include "platform/json/Value.h"
#include "platform/script/Binder.h"

namespace {

using hottest::HotImage;
using Kavri::Hot::HotDllMgr;

// Each test runs a Lua chunk that passes strings to `Test.Report`, then compares `reports` and the
// C++ objects with what the script did. Reports are matched by position, so adding a call in a
// script shifts the indexes below it. A callback the script leaves behind appends to the same list
// when it fires later.
class ServiceBindingsTest : public hottest::HotWorld {
protected:
    void SetUp() override {
        HotWorld::SetUp();
        release = PackRelease("a", hottest::StandardModules());
        StartApp("a", release);
        // Must come before any `Run`, because the scripts reach everything, `Test` included,
        // through the bound interface.
        HotDllMgr::InitAot();  // also binds the service interface
        runtime->binder().Function("Test.Report",
                                   [this](std::string s) { reports.push_back(std::move(s)); });
    }
    // Loads the code as a module, so a value the chunk returns can be fetched by a later script
    // with `require(module)`. An error the script does not catch becomes a test failure here, and
    // the reports made before it stay in the list.
    void Run(const std::string& code, const std::string& module = "Probe.dll") {
        try {
            runtime->LoadModule(HotImage("local Test = Shell.Test; " + code, module));
        } catch (const std::exception& e) {
            // This does not stop the test, so the checks after `Run` still execute; that is why
            // they assert the report count before indexing.
            ADD_FAILURE() << e.what();
        }
    }
    packer::PackResult release;
    std::vector<std::string> reports;
};

TEST_F(ServiceBindingsTest, SettingsLogFacadeAndHelpers) {
    // Order matters in this script: the server flag, country and `resVersion` it sets are visible
    // to later lines. Calls expected to fail go through `pcall`, so their message becomes a report
    // instead of ending the script.
    Run(R"lua(
local G = Shell.GameDefine
Test.Report(tostring(G.isVersion) .. " " .. tostring(G.ServerURL == G.ServerReleaseURL))
G.IsOnLine = false
Test.Report(tostring(G.IsDecode) .. " " .. tostring(G.ServerURL == G.ServerTestURL))
G.Country = Shell.Country.EN
Test.Report(G.currency)
G.resVersion = "9.9.9"
local ok, e = pcall(function() G.ServerURL = "http://elsewhere" end)
Test.Report(e)
Shell.Debug.Log("from the script")
Shell.Debug.LogError("with a context", Shell.Engine.Find("Launcher"))
Test.Report(Shell.MD5Helper.GetStrMd5("abc") .. " " .. Shell.MD5Helper.GetMd5Hash("abc"))
Test.Report(Shell.ByteHelper.ToHex(Shell.ByteHelper.WriteToUInt16("\0\0\0", 1, 0x0102)) .. " " ..
            Shell.ByteHelper.ToHex("\1\2\3", 1, 2) .. " " .. Shell.ByteHelper.ToHexByte(255))
Test.Report(Shell.TimeUtil.ConvertTime(3661) .. " " .. Shell.TimeUtil.ConvertTimeHellDoubleBonus(125))
local d = Shell.DateTime.Parse("2026-12-23 10:20:30")
Test.Report(d:ToString() .. " " .. d:AddSeconds(30):ToString() .. " " .. d.Year)
Test.Report(tostring(#Shell.GameTools.GenerateUUID() > 0))
local m = Shell.VersionHelper.ParseVersionFile("a.txt,abc,1\n1.0.3", nil)
Test.Report(m.resVersion .. " " .. m.files["a.txt"].md5 .. " " .. Shell.VersionHelper.ConvertVersionFileToString(m):gsub("\n", "|"))
Test.Report(select(2, pcall(Shell.MD5Helper.FileMD5, "/etc/hostname")))
Test.Report(select(2, pcall(Shell.MD5Helper.FileMD5, "../outside")))
)lua");
    EXPECT_FALSE(Game::GameDefine::IsOnLine);
    EXPECT_EQ(Game::GameDefine::Country, Game::Country::EN);
    EXPECT_EQ(Game::GameDefine::resVersion, "9.9.9");
    ASSERT_EQ(reports.size(), 12u) << ::testing::PrintToString(reports);
    EXPECT_EQ(reports[0], "true true");
    // Only `IsOnLine` was assigned between the two reports, yet `ServerURL` went from the release
    // to the test address, so it follows the flag.
    EXPECT_EQ(reports[1], "false true");
    EXPECT_EQ(reports[2], "$");
    EXPECT_NE(reports[3].find("Shell.GameDefine.ServerURL is read-only"), std::string::npos)
        << reports[3];
    // Both values are the same 16-byte digest of "abc", first as upper-case hex, then as base64.
    EXPECT_EQ(reports[4], "900150983CD24FB0D6963F7D28E17F72 kAFQmDzST7DWlj99KOF/cg==");
    // Offsets count from 0 and the low byte goes first: 0x0102 written at offset 1 of three zero
    // bytes gives 00 02 01. The second call skips byte 01 and yields 02 03.
    EXPECT_EQ(reports[5], "000201 0203 FF");
    // 3661 = 3600 + 60 + 1 gives 01:01:01; 125 = 2 * 60 + 5 gives 2:05, with the minutes unpadded.
    EXPECT_EQ(reports[6], "01:01:01 2:05");
    // Adding 30 to second 30 carries into the minute, hence 10:21:00.
    EXPECT_EQ(reports[7], "2026-12-23 10:20:30 2026-12-23 10:21:00 2026");
    EXPECT_EQ(reports[8], "true");
    // The line without commas, 1.0.3, is read as the version. On writing, the header carries the
    // 9.9.9 the script put in `GameDefine.resVersion`, while the parsed version goes on the last
    // line. Newlines are shown as "|".
    EXPECT_EQ(reports[9], "1.0.3 abc Version,9.9.9|a.txt,abc,1|1.0.3");
    EXPECT_NE(reports[10].find("outside the app's directories"), std::string::npos) << reports[10];
    // A relative path that climbs out with ".." is refused just like the absolute one above.
    EXPECT_NE(reports[11].find("outside the app's directories"), std::string::npos) << reports[11];
    EXPECT_TRUE(ErrorContains("with a context"));
    EXPECT_TRUE(log->Contains("from the script"));
    // The game's lines are marked as its own, the shell's are not.
    size_t game = 0;
    for (const auto& e : log->Entries()) {
        bool script = e.message == "from the script" || e.message == "with a context";
        EXPECT_EQ(e.fromGame, script) << e.message;
        game += script;
    }
    // Without this count the loop would also pass if neither script line had reached the log.
    EXPECT_EQ(game, 2u);
}

TEST_F(ServiceBindingsTest, LaunchLoadersAndManagers) {
    Run(R"lua(
local entry = Shell.GameEntry.instance
Test.Report(entry.typeName .. " " .. tostring(entry._Loading ~= nil))
entry._Loading:ShowLogin(function() Test.Report("login pressed") end)
local vm = Shell.VersionMgr.instance
Test.Report(tostring(vm:CheckFileIsInVersionFile("appres/hybrid/mscorlib.dll.bytes")) .. " " ..
            tostring(vm.dicPackagePath["appres/hybrid/mscorlib.dll.bytes"] ~= nil))
local asset = Shell.SimpleLoader.Load("appres/hybrid/mscorlib.dll.bytes")
Test.Report(asset.kind .. " " .. asset.name .. " " .. tostring(#asset:bytes() > 0))
local bundle = Shell.AssetbundleLoader.LoadAssetBundleDependcy("appres/hybrid/system.dll.bytes")
Test.Report(tostring(bundle:IsLoaded()) .. " " .. bundle:GetAllAssetNames()[1])
local go = Shell.SimpleLoader.InstantiateGameObject("AppRes/Entry/Entry", Shell.Engine.Find("Launcher"))
Test.Report(go:Path())
Test.Report(tostring(#Shell.HotDllMgr.GetAssetData("System.dll") > 0) .. " " ..
            table.concat(Shell.HotDllMgr.AOTMetaAssemblyNames, ","))
local names = Shell.HotDllMgr.AOTMetaAssemblyNames
names[#names + 1] = "Extra.dll"
Shell.HotDllMgr.AOTMetaAssemblyNames = names
Test.Report(tostring(Shell.VersionDownMgr.instance))
)lua");
    // The login callback is registered but has not run yet, so it is not among these seven.
    ASSERT_EQ(reports.size(), 7u) << ::testing::PrintToString(reports);
    EXPECT_EQ(reports[0], "GameEntry true");
    // The two lookups differ for the same path: it is not in the version file, but it has an entry
    // in `dicPackagePath`.
    EXPECT_EQ(reports[1], "false true");
    EXPECT_EQ(reports[2], "text mscorlib.dll true");
    EXPECT_EQ(reports[3], "true System.dll");
    // The second argument of `InstantiateGameObject` is the parent, so the new object's path
    // starts with Launcher.
    EXPECT_EQ(reports[4], "Launcher/Entry");
    EXPECT_EQ(reports[5], "true mscorlib.dll,System.dll,System.Core.dll");
    EXPECT_EQ(reports[6], "nil");
    // The report above was taken before the script appended its name; reading the C++ list shows
    // that assigning the whole table back took effect.
    EXPECT_EQ(HotDllMgr::AOTMetaAssemblyNames().back(), "Extra.dll");
    EXPECT_TRUE(loginPanel->activeSelf());
    agree->SetIsOn(true);
    engine->Tick(0.02);  // the loading screen wires its buttons on its first frame
    loginButton->Click();
    // The Lua function passed to `ShowLogin` is called here, after the chunk that created it has
    // finished.
    EXPECT_EQ(reports.back(), "login pressed");
}

TEST_F(ServiceBindingsTest, TheBridgeItsCallbacksAndTheRequestBuilder) {
    // Holds the JSON the Java side receives, apart from `reports`, which holds what the script
    // says.
    std::vector<std::string> reported;
    java->AnswerWith("reportData", [&](const plat::java::JavaArgs& args) {
        reported.push_back(args.at(0).text());
        return plat::java::JavaValue{};
    });
    // The script reads `netUrl` from the entry instance and calls methods on it, so it has to be
    // set and initialised before `Run`.
    entry->netUrl = std::make_shared<Kavri::Url::NetUrl>();
    entry->netUrl->Init();
    Run(R"lua(
local sdk = Shell.SdkMgr.Instance
sdk:showInterstitial(function(p) Test.Report("finished " .. p) end, nil, function(p) Test.Report("closed " .. p) end, nil)
sdk:ReportData({ eventName = "ev", params1 = { { paramName = "k", paramValue = "v" } } })
sdk:ReportData("ev2", "k2", "v2")
Test.Report(sdk:GetClientInfo().device_id .. " " .. sdk:GetDeviceId():sub(1, 0))
local mono = sdk:SDKListen()
mono.OnClickPrivacy = function() Test.Report("privacy clicked") end
local url = Shell.GameEntry.instance.netUrl
url:SetPlayerInfo("u1", "y1")
Test.Report(tostring(url:GetSignUrl("/login", true):find("^/login%?") ~= nil) .. " " ..
            tostring(url:GetSignUrl("/login", true):find("user_id=u1&yid=y1", 1, true) ~= nil))
Test.Report(url:GetCommonUrlData("/x"):sub(1, 13))
)lua");
    // The payload arrives as the callback's argument. This message reaches the first function
    // given to `showInterstitial` and the next one the third; the `nil` slots are accepted.
    java->SendMessage("onVideoFinish", "ad-7");
    java->SendMessage("onVideoClose", "ad-7");
    java->SendMessage("onClickPrivacy", "");
    engine->Tick(0.02);
    EXPECT_EQ(entry->netUrl->uid(), std::optional<std::string>("u1"));
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(plat::json::Value::Parse(reported[0]).At("eventName").AsString(), "ev");
    // The script's `params1` table arrives under the key `params`, with its nested list intact.
    EXPECT_EQ(plat::json::Value::Parse(reported[0])
                  .At("params")
                  .AsArray()
                  .at(0)
                  .At("paramValue")
                  .AsString(),
              "v");
    EXPECT_EQ(plat::json::Value::Parse(reported[1]).At("eventName").AsString(), "ev2");
    // "dev-1 " ends in a space because `sub(1, 0)` yields an empty string, so only the device id
    // call itself is exercised. The script's own three reports come first, then the callbacks in
    // the order their messages were sent.
    EXPECT_EQ(reports,
              (std::vector<std::string>{"dev-1 ", "true true", "version_name=", "finished ad-7",
                                        "closed ad-7", "privacy clicked"}));
}

TEST_F(ServiceBindingsTest, ARootSetByAScriptCannotTakeFileReadsOutOfTheAppsFolders) {
    std::ofstream(tmp.path() / "data/notes.txt") << "inside";
    Run(R"lua(
local L = Shell.AssetbundleLoader
L.ROOT_PATH = "/etc"
Test.Report(tostring(Shell.SimpleLoader.LoadText("hostname")))
Test.Report(tostring(Shell.AssetbundleLoader.LoadAssetBundleDependcy("x.bytes")))
L.ROOT_PATH = L.Download_Path
Test.Report(tostring(Shell.SimpleLoader.LoadText("notes.txt")))
)lua");
    // Refused loads give `nil` rather than raising. The third read, with the root set back to the
    // download folder, shows that the loader still works and that the first two results came from
    // the root.
    EXPECT_EQ(reports, (std::vector<std::string>{"nil", "nil", "inside"}));
    EXPECT_TRUE(ErrorContains("Refused text file /etc/hostname: outside the persistent and "
                              "package directories"));
}

TEST_F(ServiceBindingsTest, AHandleToAManagerThatIsGoneSaysSo) {
    // The returned table keeps the handle reachable through the module after this chunk ends.
    Run(R"lua(
local held = Shell.VersionMgr.instance
Test.Report(tostring(held:IsValid()))
return { held = held }
)lua",
        "Holder.dll");
    // Destroys the manager while the script side still holds its handle.
    versionMgr.reset();
    Run(R"lua(
local held = require("Holder.dll").held
Test.Report(tostring(held:IsValid()) .. " " .. tostring(Shell.VersionMgr.instance))
Test.Report(select(2, pcall(held.CheckFileIsInVersionFile, held, "x")))
)lua");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0], "true");
    EXPECT_EQ(reports[1], "false nil");
    // The method is looked up outside `pcall`, so the lookup on a dead handle must succeed; only
    // the call raises the error.
    EXPECT_NE(reports[2].find("the VersionMgr has been destroyed"), std::string::npos)
        << reports[2];
}

}  // namespace
