#include "base/GameDefine.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "BuildSettings.h"
#include "ShellTest.h"

namespace Game {
namespace {

using GameDefineTest = ShellTest;

TEST_F(GameDefineTest, InitialValues) {
    EXPECT_FALSE(GameDefine::isExit);
    EXPECT_EQ(GameDefine::clientAppVersion, "1.0.0.0");
    EXPECT_EQ(GameDefine::resVersion, "1.0.0.0");
    EXPECT_EQ(GameDefine::baseVersion, "1.0.0.0");
    EXPECT_EQ(GameDefine::Country, Country::CN);
    EXPECT_TRUE(GameDefine::IsOnLine);
    EXPECT_EQ(GameDefine::ResURL, "");
    EXPECT_TRUE(GameDefine::isFullPackage);
    EXPECT_TRUE(GameDefine::isVersion);
    EXPECT_TRUE(GameDefine::forbid_red_envelope);
    EXPECT_TRUE(GameDefine::forbid_pai);
    EXPECT_FALSE(GameDefine::auth_type);
    EXPECT_TRUE(GameDefine::IsAndroid());
    EXPECT_TRUE(GameDefine::IsDownLoadResInEditor());
}

TEST_F(GameDefineTest, CountryValues) {
    EXPECT_EQ(static_cast<int32_t>(Country::CN), 0);
    EXPECT_EQ(static_cast<int32_t>(Country::EN), 1);
    EXPECT_EQ(static_cast<int32_t>(Country::BR), 2);
    EXPECT_EQ(static_cast<int32_t>(Country::ID), 3);
}

TEST_F(GameDefineTest, CurrencyPerCountryAnyOtherIsReal) {
    struct Row {
        int32_t country;
        const char* sign;
    };
    for (Row row : {Row{0, "\xE5\x85\x83"}, Row{1, "$"}, Row{2, "R$"}, Row{3, "Rp"}, Row{4, "R$"},
                    Row{-1, "R$"}, Row{INT32_MAX, "R$"}}) {
        GameDefine::Country = static_cast<Country>(row.country);
        EXPECT_EQ(GameDefine::currency(), row.sign) << row.country;
    }
}

TEST_F(GameDefineTest, OnlineSwitchSelectsServerOnEveryRead) {
    const std::string& live = GameDefine::ServerReleaseURL();
    const std::string& test = GameDefine::ServerTestURL();
    EXPECT_EQ(live, BuildSettings::ServerReleaseURL);
    EXPECT_EQ(test, BuildSettings::ServerTestURL);
    ASSERT_NE(live, test);
    EXPECT_TRUE(GameDefine::IsDecode());
    EXPECT_EQ(GameDefine::ServerURL(), live);
    GameDefine::IsOnLine = false;
    EXPECT_FALSE(GameDefine::IsDecode());
    EXPECT_EQ(GameDefine::ServerURL(), test);
    GameDefine::IsOnLine = true;
    EXPECT_TRUE(GameDefine::IsDecode());
    EXPECT_EQ(GameDefine::ServerURL(), live);
}

TEST_F(GameDefineTest, PagesShareBaseAndPackageQuery) {
    const std::string base(BuildSettings::WebPagesBase);
    const std::string query = "?package_name=" + std::string(BuildSettings::PackageId);
    EXPECT_EQ(GameDefine::Privacy(), base + "/private" + query);
    EXPECT_EQ(GameDefine::UseURL(), base + "/user" + query);
    EXPECT_EQ(GameDefine::HelpURL(), base + "/help_center" + query);
    EXPECT_EQ(GameDefine::Privacy().find("//", GameDefine::Privacy().find("://") + 3),
              std::string::npos);
}

TEST_F(GameDefineTest, PagesFollowAnOverriddenBaseOnceOnly) {
    GameDefine::OverrideWebPagesBase("http://127.0.0.1:40001/pages");
    const std::string query = "?package_name=" + std::string(BuildSettings::PackageId);
    EXPECT_EQ(GameDefine::Privacy(), "http://127.0.0.1:40001/pages/private" + query);
    EXPECT_EQ(GameDefine::UseURL(), "http://127.0.0.1:40001/pages/user" + query);
    EXPECT_EQ(GameDefine::HelpURL(), "http://127.0.0.1:40001/pages/help_center" + query);
    EXPECT_THROW(GameDefine::OverrideWebPagesBase("http://evil"), std::logic_error);
    EXPECT_EQ(GameDefine::Privacy(), "http://127.0.0.1:40001/pages/private" + query);
}

TEST_F(GameDefineTest, KeyIsTheSixteenCharacterBuildSetting) {
    EXPECT_EQ(GameDefine::key(), BuildSettings::BundleKey);
    EXPECT_EQ(GameDefine::key().size(), 16u);
}

TEST_F(GameDefineTest, ServerUrlsOverriddenOnceOnly) {
    GameDefine::OverrideServerUrls("http://127.0.0.1:40001", "http://127.0.0.1:40001/test");
    EXPECT_EQ(GameDefine::ServerReleaseURL(), "http://127.0.0.1:40001");
    EXPECT_EQ(GameDefine::ServerURL(), "http://127.0.0.1:40001");
    GameDefine::IsOnLine = false;
    EXPECT_EQ(GameDefine::ServerURL(), "http://127.0.0.1:40001/test");
    EXPECT_THROW(GameDefine::OverrideServerUrls("http://evil", "http://evil/t"), std::logic_error);
    EXPECT_EQ(GameDefine::ServerTestURL(), "http://127.0.0.1:40001/test");
}

TEST_F(GameDefineTest, ResetRestoresEverything) {
    GameDefine::isExit = true;
    GameDefine::resVersion = "2.0";
    GameDefine::baseVersion = "2.0";
    GameDefine::clientAppVersion = "9";
    GameDefine::Country = Country::ID;
    GameDefine::IsOnLine = false;
    GameDefine::ResURL = "http://cdn/";
    GameDefine::isFullPackage = GameDefine::isVersion = false;
    GameDefine::forbid_red_envelope = GameDefine::forbid_pai = false;
    GameDefine::auth_type = true;
    GameDefine::OverrideServerUrls("a", "b");
    BaseContext::Process().Reset();
    EXPECT_FALSE(GameDefine::isExit);
    EXPECT_EQ(GameDefine::resVersion, "1.0.0.0");
    EXPECT_EQ(GameDefine::baseVersion, "1.0.0.0");
    EXPECT_EQ(GameDefine::clientAppVersion, "1.0.0.0");
    EXPECT_EQ(GameDefine::currency(), "\xE5\x85\x83");
    EXPECT_EQ(GameDefine::ServerURL(), BuildSettings::ServerReleaseURL);
    EXPECT_EQ(GameDefine::ResURL, "");
    EXPECT_TRUE(GameDefine::isFullPackage && GameDefine::isVersion);
    EXPECT_TRUE(GameDefine::forbid_red_envelope && GameDefine::forbid_pai);
    EXPECT_FALSE(GameDefine::auth_type);
    EXPECT_NO_THROW(GameDefine::OverrideServerUrls("c", "d"));
}

}  // namespace
}  // namespace Game
