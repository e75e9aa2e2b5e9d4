#include "hot/ServiceBindings.h"

#include <stdexcept>

#include "bundles/AssetbundleLoader.h"
#include "bundles/AssetbundleLoaderDown.h"
#include "bundles/LevelLoadMgr.h"
#include "bundles/SimpleLoader.h"
#include "bundles/VersionDownMgr.h"
#include "hot/HotDllMgr.h"
#include "base/Country.h"
#include "base/Debug.h"
#include "base/GameDefine.h"
#include "net/DateTime.h"
#include "net/GameTools.h"
#include "net/NetUrl.h"
#include "net/TimeUtil.h"
#include "platform/engine/Asset.h"
#include "platform/engine/AssetBundle.h"
#include "platform/engine/ComponentRegistry.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Files.h"
#include "platform/engine/GameObject.h"
#include "platform/script/Binder.h"
#include "sdk/SdkMgr.h"
#include "sdk/SdkMono.h"
#include "versioning/ByteHelper.h"
#include "versioning/MD5Helper.h"
#include "versioning/VersionConfig.h"
#include "versioning/VersionFileModel.h"
#include "versioning/VersionHelper.h"
#include "versioning/VersionMgr.h"

namespace Kavri::Hot {

namespace {

using plat::engine::GameObject;
using plat::script::Binder;
using plat::script::Tracked;
using Bytes = std::vector<uint8_t>;

// A file a script names: inside the persistent or the package directory only
// (relative: below the persistent directory).
std::string AppFile(const std::string& path) {
    auto& e = plat::engine::Engine::Current();
    if (plat::engine::IsSafeRelativePath(path)) return plat::engine::JoinPath(e.persistentDataPath(), path);
    for (const std::string& root : {e.persistentDataPath(), e.streamingAssetsPath()}) {
        if (root.empty()) continue;
        std::string prefix = root + "/";
        if (path.rfind(prefix, 0) == 0 &&
            plat::engine::IsSafeRelativePath(path.substr(prefix.size())))
            return path;
    }
    throw std::invalid_argument("the path " + path + " is outside the app's directories");
}

void BindSettings(Binder& b) {
    using Game::GameDefine;
    b.Variable("GameDefine.isExit", &GameDefine::isExit)
        .Variable("GameDefine.clientAppVersion", &GameDefine::clientAppVersion)
        .Variable("GameDefine.resVersion", &GameDefine::resVersion)
        .Variable("GameDefine.baseVersion", &GameDefine::baseVersion)
        .Variable("GameDefine.Country", &GameDefine::Country)
        .Variable("GameDefine.IsOnLine", &GameDefine::IsOnLine)
        .Variable("GameDefine.ResURL", &GameDefine::ResURL)
        .Variable("GameDefine.isFullPackage", &GameDefine::isFullPackage)
        .Variable("GameDefine.isVersion", &GameDefine::isVersion)
        .Variable("GameDefine.forbid_red_envelope", &GameDefine::forbid_red_envelope)
        .Variable("GameDefine.forbid_pai", &GameDefine::forbid_pai)
        .Variable("GameDefine.auth_type", &GameDefine::auth_type)
        .Property("GameDefine.ServerReleaseURL", &GameDefine::ServerReleaseURL)
        .Property("GameDefine.ServerTestURL", &GameDefine::ServerTestURL)
        .Property("GameDefine.Privacy", &GameDefine::Privacy)
        .Property("GameDefine.UseURL", &GameDefine::UseURL)
        .Property("GameDefine.HelpURL", &GameDefine::HelpURL)
        .Property("GameDefine.key", &GameDefine::key)
        .Property("GameDefine.IsAndroid", &GameDefine::IsAndroid)
        .Property("GameDefine.IsDownLoadResInEditor", &GameDefine::IsDownLoadResInEditor)
        .Property("GameDefine.IsDecode", &GameDefine::IsDecode)
        .Property("GameDefine.ServerURL", &GameDefine::ServerURL)
        .Property("GameDefine.currency", &GameDefine::currency);
    b.Constant("Country.CN", static_cast<int>(Game::Country::CN))
        .Constant("Country.EN", static_cast<int>(Game::Country::EN))
        .Constant("Country.BR", static_cast<int>(Game::Country::BR))
        .Constant("Country.ID", static_cast<int>(Game::Country::ID));

    using Game::Debug;
    b.Variable("Debug.EnableLog", &Debug::EnableLog)
        .Function("Debug.Log", [](const std::string& m) { Debug::GameLog(m); })
        .Function("Debug.LogWarning", [](const std::string& m) { Debug::GameLogWarning(m); })
        .Function("Debug.LogError", [](const std::string& m) { Debug::GameLogError(m); })
        .Function("Debug.LogError", [](const std::string& m, GameObject* context) {
            Debug::GameLogError(m, context);
        });

    using Game::VersionConfig;
    b.Variable("VersionConfig.app_version", &VersionConfig::app_version)
        .Variable("VersionConfig.res_version", &VersionConfig::res_version)
        .Variable("VersionConfig.VersionFileName", &VersionConfig::VersionFileName);
}

void BindVersioning(Binder& b) {
    using Game::VersionMgr;
    // The three dic properties go through lambdas with no declared return type, which return by
    // value, so a script reads a copy of the member. isDone and _downloadIndex are passed as
    // member pointers instead.
    b.Class<VersionMgr>("VersionMgr")
        .Property("isDone", &VersionMgr::isDone)
        .Property("_downloadIndex", &VersionMgr::_downloadIndex)
        .Property("dicDownLoadPath", [](VersionMgr& v) { return v.dicDownLoadPath; })
        .Property("dicDownLoadLocalPath", [](VersionMgr& v) { return v.dicDownLoadLocalPath; })
        .Property("dicPackagePath", [](VersionMgr& v) { return v.dicPackagePath; })
        .Method("CheckFileIsInVersionFile", &VersionMgr::CheckFileIsInVersionFile)
        .Method("GetVersionUrl", &VersionMgr::GetVersionUrl);
    // The function body runs when the property is read, not at registration, so the manager does
    // not have to exist yet when Register is called.
    b.Property("VersionMgr.instance", [] {
        // Pairs the instance read now with a function that reads the static again. Comparing the
        // two later shows whether the object a script still holds is the current one or has been
        // replaced.
        return Tracked<VersionMgr>{VersionMgr::instance, [] { return VersionMgr::instance; }};
    });

    using OrvModel::MD5Helper;
    // FileMD5 takes a path and so passes through AppFile, as VersionHelper.GetMd5Val does further
    // down. GetMd5Hash and GetStrMd5 take the text to be hashed itself, so no path check applies
    // to them.
    b.Function("MD5Helper.FileMD5",
               [](const std::string& p) { return MD5Helper::FileMD5(AppFile(p)); })
        .Function("MD5Helper.GetMd5Hash",
                  [](const std::string& t) { return MD5Helper::GetMd5Hash(t); })
        .Function("MD5Helper.GetStrMd5",
                  [](const std::string& t) { return MD5Helper::GetStrMd5(t); });

    using OrvModel::ByteHelper;
    // The ToHex forms share a name and differ in their arguments: bytes alone, bytes with a
    // string, or bytes with two integers. The form for a single byte is bound as ToHexByte, which
    // leaves the one-argument ToHex to byte arrays.
    b.Function("ByteHelper.ToHex", [](const Bytes& v) { return ByteHelper::ToHex(v); })
        .Function("ByteHelper.ToHex",
                  [](const Bytes& v, const std::string& f) { return ByteHelper::ToHex(v, f); })
        .Function("ByteHelper.ToHex",
                  [](const Bytes& v, int32_t o, int32_t n) { return ByteHelper::ToHex(v, o, n); })
        .Function("ByteHelper.ToHexByte", [](uint8_t v) { return ByteHelper::ToHex(v); })
        .Function("ByteHelper.ToStr", [](const Bytes& v) { return ByteHelper::ToStr(v); })
        .Function("ByteHelper.ToStr",
                  [](const Bytes& v, int32_t i, int32_t n) { return ByteHelper::ToStr(v, i, n); })
        .Function("ByteHelper.Utf8ToStr", [](const Bytes& v) { return ByteHelper::Utf8ToStr(v); })
        .Function("ByteHelper.Utf8ToStr", [](const Bytes& v, int32_t i, int32_t n) {
            return ByteHelper::Utf8ToStr(v, i, n);
        });
    // Registers one WriteTo form per number type. The second parameter has no name because its
    // value is not used: it only lets the compiler deduce N. The binder is captured by reference,
    // which is sound because the helper is called only inside this function, and the inner lambda
    // that is registered does not capture it.
    auto writeTo = [&b]<typename N>(const char* name, N) {
        // The byte array arrives by value, is written to and is then returned. The result of the
        // call is the changed array, so a script has to use the return value.
        b.Function(std::string("ByteHelper.") + name, [](Bytes v, int32_t offset, N num) {
            ByteHelper::WriteTo(v, offset, num);
            return v;
        });
    };
    // The zeros stand only for their types: uint32_t{} makes N uint32_t, and that type selects the
    // WriteTo overload. Name and type must be kept in step by hand, since a name paired with
    // another integer type would still compile and would call a different overload.
    writeTo("WriteToUInt32", uint32_t{});
    writeTo("WriteToInt32", int32_t{});
    writeTo("WriteToUInt8", uint8_t{});
    writeTo("WriteToInt16", int16_t{});
    writeTo("WriteToUInt16", uint16_t{});

    using Game::VersionFileInfo;
    using Game::VersionFileModel;
    using Game::VersionHelper;
    b.Class<VersionFileInfo>("VersionFileInfo")
        .Property("md5", &VersionFileInfo::md5)
        .Property("version", &VersionFileInfo::version);
    // VersionFileInfo is registered without a Constructor call, so this function is how a script
    // makes one here, with both strings given at once.
    b.Function("VersionFileInfo.new", [](std::string md5, std::string version) {
        // Both parameters are the lambda's own copies, so they can be moved into the new object.
        return VersionFileInfo(std::move(md5), std::move(version));
    });
    // Unlike VersionFileInfo, this type has a constructor without arguments. A script can create
    // an empty model and hand it to ParseVersionFile, or read the filled one through these two
    // properties.
    b.Class<VersionFileModel>("VersionFileModel")
        .Constructor()
        .Property("files", &VersionFileModel::files)
        .Property("resVersion", &VersionFileModel::resVersion);
    // The model is filled in place when given, else a new one is made; either way it is returned.
    b.Function("VersionHelper.ParseVersionFile",
               [](const std::string& txt, std::shared_ptr<VersionFileModel> model) {
                   // The lambda's own shared pointer is passed as a named variable, so the parser
                   // can put a new model into it when it is empty.
                   VersionHelper::ParseVersionFile(txt, model);
                   // Returning the pointer after the call is what brings a newly made model to the
                   // script. When a model was given, the result shares ownership of that same
                   // object.
                   return model;
               })
        .Function(
            "VersionHelper.ConvertVersionFileToString",
            [](const VersionFileModel& m) { return VersionHelper::ConvertVersionFileToString(m); })
        .Function("VersionHelper.GetMd5Val",
                  [](const std::string& p) { return VersionHelper::GetMd5Val(AppFile(p)); });
}

// Loaders hand assets to scripts as the base type Asset. The methods that need a particular kind
// check it when they are called, so using the wrong kind shows up at that call and not at the
// load.
void BindBundles(Binder& b) {
    using plat::engine::Asset;
    using plat::engine::AssetBundle;
    using plat::engine::AsyncOperation;
    // Shared by the bytes and text methods, which capture it by value because this local is gone
    // once the function returns. The declared reference return type matters: without it the lambda
    // would return a copy of the asset.
    auto text = [](Asset& a) -> plat::engine::TextAsset& {
        // The pointer form of dynamic_cast gives null for another kind of asset, which the next
        // line turns into an exception naming the asset.
        auto* t = dynamic_cast<plat::engine::TextAsset*>(&a);
        if (!t) throw std::invalid_argument("the asset " + a.name() + " holds no bytes");
        return *t;
    };
    // Name, kind and destroyed can be read for an asset of any kind. bytes and text throw
    // std::invalid_argument unless it is a TextAsset, and sprites does so unless it is a
    // SpriteAtlas.
    b.Class<Asset>("Asset")
        .Property("name", [](Asset& a) { return a.name(); })
        .Property("kind", [](Asset& a) { return std::string(plat::engine::ToString(a.kind())); })
        .Property("destroyed", &Asset::destroyed)
        .Method("bytes", [text](Asset& a) { return text(a).bytes(); })
        .Method("text", [text](Asset& a) { return text(a).text(); })
        .Method("sprites", [](Asset& a) {
            // The same check as for text assets, written in place because only this method needs
            // an atlas.
            auto* atlas = dynamic_cast<plat::engine::SpriteAtlas*>(&a);
            if (!atlas)
                throw std::invalid_argument("the asset " + a.name() + " is no sprite atlas");
            // No return type is declared, so the sprites are returned by value and not as a
            // reference into the atlas.
            return atlas->sprites();
        });
    b.Class<AssetBundle>("AssetBundle")
        .Property("name", [](AssetBundle& a) { return a.name(); })
        .Property("path", [](AssetBundle& a) { return a.path(); })
        .Method("IsLoaded", &AssetBundle::IsLoaded)
        .Method("GetAllAssetNames", &AssetBundle::GetAllAssetNames)
        .Method("Contains", [](AssetBundle& a, const std::string& n) { return a.Contains(n); })
        .Method("LoadAsset", [](AssetBundle& a, const std::string& n) { return a.LoadAsset(n); })
        .Method("Unload", &AssetBundle::Unload);
    b.Class<AsyncOperation>("AsyncOperation")
        .Property("isDone", &AsyncOperation::isDone)
        .Property("progress", &AsyncOperation::progress);

    using AssetBundleFramework::AssetbundleLoader;
    using AssetBundleFramework::AssetbundleLoaderDown;
    // The path settings use a getter and setter pair: the getter returns the string by value, and
    // the setter assigns to what the native accessor returns. AssetbundleLoaderDown below has its
    // own pair under the same two member names, so setting one loader's path is a separate step
    // from setting the other's.
    b.Function("AssetbundleLoader.LoadAssetBundleDependcy",
               &AssetbundleLoader::LoadAssetBundleDependcy)
        .Function("AssetbundleLoader.LoadRes", &AssetbundleLoader::LoadResAsset)
        .Property(
            "AssetbundleLoader.ROOT_PATH", [] { return AssetbundleLoader::ROOT_PATH(); },
            [](std::string p) { AssetbundleLoader::ROOT_PATH() = std::move(p); })
        .Property(
            "AssetbundleLoader.Download_Path", [] { return AssetbundleLoader::Download_Path(); },
            [](std::string p) { AssetbundleLoader::Download_Path() = std::move(p); });
    b.Function("AssetbundleLoaderDown.DownAssetBundleDependcy",
               &AssetbundleLoaderDown::DownAssetBundleDependcy)
        .Function("AssetbundleLoaderDown.LoadAssetBundleDependcy",
                  &AssetbundleLoaderDown::LoadAssetBundleDependcy)
        .Function("AssetbundleLoaderDown.LoadAllDependencies",
                  [](std::vector<std::string> list, std::function<void()> complate) {
                      // This form leaves isDown to the native function. The list and the callback
                      // belong to the lambda and are not used again, so both are moved on.
                      AssetbundleLoaderDown::LoadAllDependencies(std::move(list),
                                                                 std::move(complate));
                  })
        .Function("AssetbundleLoaderDown.LoadAllDependencies",
                  [](std::vector<std::string> list, std::function<void()> complate, bool isDown) {
                      // The three-argument form under the same name, in which the script decides
                      // isDown itself.
                      AssetbundleLoaderDown::LoadAllDependencies(std::move(list),
                                                                 std::move(complate), isDown);
                  })
        .Function("AssetbundleLoaderDown.LoadRes",
                  [](const std::string& p) { return AssetbundleLoaderDown::LoadRes<Asset>(p); })
        .Property(
            "AssetbundleLoaderDown.ROOT_PATH", [] { return AssetbundleLoaderDown::ROOT_PATH(); },
            [](std::string p) { AssetbundleLoaderDown::ROOT_PATH() = std::move(p); })
        .Property(
            "AssetbundleLoaderDown.Download_Path",
            [] { return AssetbundleLoaderDown::Download_Path(); },
            [](std::string p) { AssetbundleLoaderDown::Download_Path() = std::move(p); });

    using AssetBundleFramework::SimpleLoader;
    b.Function("SimpleLoader.Load",
               [](const std::string& p) { return SimpleLoader::Load<Asset>(p); })
        .Function("SimpleLoader.InstantiateGameObject",
                  [](const std::string& p, GameObject* parent) {
                      // A function pointer does not carry default arguments, so the two-argument
                      // call needs a lambda of its own. The binding after it passes the function
                      // itself and therefore takes the full parameter list. InstantiateMesh and
                      // InstantiateGameObjectDown are bound in the same two ways.
                      return SimpleLoader::InstantiateGameObject(p, parent);
                  })
        .Function("SimpleLoader.InstantiateGameObject", &SimpleLoader::InstantiateGameObject)
        .Function("SimpleLoader.InstantiateMesh",
                  [](const std::string& p, GameObject* parent) {
                      return SimpleLoader::InstantiateMesh(p, parent);
                  })
        .Function("SimpleLoader.InstantiateMesh", &SimpleLoader::InstantiateMesh)
        .Function("SimpleLoader.LoadText", &SimpleLoader::LoadText)
        .Function("SimpleLoader.DownLoad", &SimpleLoader::DownLoad)
        .Function("SimpleLoader.InstantiateGameObjectDown",
                  [](const std::string& p, GameObject* parent,
                     std::function<void(GameObject*)> complate) {
                      // The short form ends with the callback and leaves the remaining parameters
                      // to the native defaults.
                      SimpleLoader::InstantiateGameObjectDown(p, parent, std::move(complate));
                  })
        .Function("SimpleLoader.InstantiateGameObjectDown",
                  &SimpleLoader::InstantiateGameObjectDown)
        .Function("SimpleLoader.LoadByDown",
                  [](const std::string& p, std::function<void(std::shared_ptr<Asset>)> complate) {
                      // The callback receives a shared pointer to the base type, matching what
                      // SimpleLoader.Load returns directly.
                      SimpleLoader::LoadByDown<Asset>(p, std::move(complate));
                  });

    using AssetBundleFramework::LevelLoadMgr;
    b.Function("LevelLoadMgr.LoadLevelSync", &LevelLoadMgr::LoadLevelSync)
        .Function("LevelLoadMgr.LoadLevelAsync", &LevelLoadMgr::LoadLevelAsync);

    using AssetBundleFramework::VersionDownMgr;
    // InitDownLoad is bound once without arguments and once with a callback that takes a bool.
    // Both act on the object the script obtained from VersionDownMgr.instance.
    b.Class<VersionDownMgr>("VersionDownMgr")
        .Property("PathResPath", [](VersionDownMgr& v) { return v.PathResPath(); })
        .Method("InitDownLoad", [](VersionDownMgr& v) { v.InitDownLoad(); })
        .Method("InitDownLoad",
                [](VersionDownMgr& v, std::function<void(bool)> end) {
                    v.InitDownLoad(std::move(end));
                })
        .Method("TryGetRes", &VersionDownMgr::TryGetRes)
        .Method("DownLoad", &VersionDownMgr::DownLoad);
    b.Property("VersionDownMgr.instance", [] {
        // The same pairing as for VersionMgr.instance: the current value together with a way to
        // read it again later.
        return Tracked<VersionDownMgr>{VersionDownMgr::instance,
                                       [] { return VersionDownMgr::instance; }};
    });
}

void BindNet(Binder& b) {
    using Kavri::Url::NetUrl;
    // Only the type and its members are registered in this group, with neither a constructor nor
    // an instance property, so these calls need a NetUrl object that the script already holds.
    b.Class<NetUrl>("NetUrl")
        .Method("SetPlayerInfo", &NetUrl::SetPlayerInfo)
        .Method("GetUrl", &NetUrl::GetUrl)
        .Method("GetSignUrl", &NetUrl::GetSignUrl)
        .Method("GetRegionUrl", &NetUrl::GetRegionUrl)
        .Method("GetCommonUrlData", &NetUrl::GetCommonUrlData)
        .Property("uid", [](NetUrl& n) { return n.uid(); })
        .Property("yid", [](NetUrl& n) { return n.yid(); });
    b.Function("GameTools.GenerateUUID", &Kavri::Tools::GameTools::GenerateUUID);

    using Kavri::Tools::DateTime;
    // Kind is an enum on the native side and is cast to int, as the Country constants are; the
    // other members are passed on directly.
    b.Class<DateTime>("DateTime")
        .Property("Ticks", &DateTime::Ticks)
        .Property("Kind", [](DateTime& d) { return static_cast<int>(d.Kind()); })
        .Property("Year", &DateTime::Year)
        .Property("Month", &DateTime::Month)
        .Property("Day", &DateTime::Day)
        .Property("Hour", &DateTime::Hour)
        .Property("Minute", &DateTime::Minute)
        .Property("Second", &DateTime::Second)
        .Property("Millisecond", &DateTime::Millisecond)
        .Method("Date", &DateTime::Date)
        .Method("AddSeconds", &DateTime::AddSeconds)
        .Method("AddMilliseconds", &DateTime::AddMilliseconds)
        .Method("ToLocalTime", &DateTime::ToLocalTime)
        .Method("ToString", &DateTime::ToString);
    // These are bound as free functions and need no DateTime object. FromTicks stands for the
    // constructor that takes a tick count, and Parse is fixed to its form with the text alone.
    b.Function("DateTime.Now", &DateTime::Now)
        .Function("DateTime.UtcNow", &DateTime::UtcNow)
        .Function("DateTime.Parse", [](const std::string& t) { return DateTime::Parse(t); })
        .Function("DateTime.FromTicks", [](int64_t ticks) { return DateTime(ticks); });

    using Kavri::Tools::TimeUtil;
    // The component registry belongs to the process while Register runs once per binder. Without
    // this test a second binder in the same process would register the type again.
    if (!plat::engine::ComponentRegistry::Has(TimeUtil::kTypeName)) TimeUtil::RegisterType();
    // InitServerTime, GetServerTime and m_DeltaTime need a TimeUtil object; the TimeUtil functions
    // bound after them are called without one.
    b.Class<TimeUtil>("TimeUtil")
        .Property("m_DeltaTime", &TimeUtil::m_DeltaTime)
        .Method("InitServerTime", &TimeUtil::InitServerTime)
        .Method("GetServerTime", &TimeUtil::GetServerTime);
    b.Function("TimeUtil.GetNowTimeSecontFrom1970", &TimeUtil::GetNowTimeSecontFrom1970)
        .Function("TimeUtil.GetNowTimeFrom1970", &TimeUtil::GetNowTimeFrom1970)
        .Function("TimeUtil.GetTimeFrom1970", &TimeUtil::GetTimeFrom1970)
        .Function("TimeUtil.ExecDateDiff", &TimeUtil::ExecDateDiff)
        .Function("TimeUtil.Days", &TimeUtil::Days)
        .Function("TimeUtil.ConvertLongTime", &TimeUtil::ConvertLongTime)
        .Function("TimeUtil.ConvertLongTimeRotarytable", &TimeUtil::ConvertLongTimeRotarytable)
        .Function("TimeUtil.ConvertTime", &TimeUtil::ConvertTime)
        .Function("TimeUtil.ConvertTimeHellDoubleBonus", &TimeUtil::ConvertTimeHellDoubleBonus);
}

// Four names, OnSplashAdFinish, OnAgreeAndEnter, OnAgreeAlready and OnRefuseAndExist, occur twice
// in this group: as properties of SdkMono and as methods of SdkMgr. Which one a script reaches
// depends on the object it uses.
void BindSdk(Binder& b) {
    using SDK::SdkMgr;
    using SDK::SdkMono;
    b.Class<SdkMono>("SdkMono")
        .Property("OnVideoFinish", &SdkMono::OnVideoFinish)
        .Property("OnVideoError", &SdkMono::OnVideoError)
        .Property("OnVideoClose", &SdkMono::OnVideoClose)
        .Property("OnVideoOpensuccess", &SdkMono::OnVideoOpensuccess)
        .Property("OnGetAdInfo", &SdkMono::OnGetAdInfo)
        .Property("OnIpSucess", &SdkMono::OnIpSucess)
        .Property("OnIpForbid", &SdkMono::OnIpForbid)
        .Property("OnGetConfigCall", &SdkMono::OnGetConfigCall)
        .Property("onOrderCall", &SdkMono::onOrderCall)
        .Property("OnAgreeAndEnter", &SdkMono::OnAgreeAndEnter)
        .Property("OnAgreeAlready", &SdkMono::OnAgreeAlready)
        .Property("OnRefuseAndExist", &SdkMono::OnRefuseAndExist)
        .Property("OnClickPrivacy", &SdkMono::OnClickPrivacy)
        .Property("OnClickUserRule", &SdkMono::OnClickUserRule)
        .Property("OnGetWechatCode", &SdkMono::OnGetWechatCode)
        .Property("OnYSDKLogin", &SdkMono::OnYSDKLogin)
        .Property("OnGetSMId", &SdkMono::OnGetSMId)
        .Property("OnSplashAdFinish", &SdkMono::OnSplashAdFinish);

    // Method names are published exactly as they are spelled in C++, such as GetMiddleCoinfig, and
    // scripts depend on that spelling. ReportData is bound in two forms, one taking a ReportData
    // object and one taking three strings.
    b.Class<SdkMgr>("SdkMgr")
        .Method("Init", &SdkMgr::Init)
        .Method("SDKListen", &SdkMgr::SDKListen)
        .Method("GetDeviceId", &SdkMgr::GetDeviceId)
        .Method("GetClientInfo", &SdkMgr::GetClientInfo)
        .Method("GetMiddleCoinfig", &SdkMgr::GetMiddleCoinfig)
        .Method("ShowRewardVideoAd", &SdkMgr::ShowRewardVideoAd)
        .Method("InitOtherSDK", &SdkMgr::InitOtherSDK)
        .Method("InitIpCountry", &SdkMgr::InitIpCountry)
        .Method("GetScreenWidth", &SdkMgr::GetScreenWidth)
        .Method("GetScreenHeight", &SdkMgr::GetScreenHeight)
        .Method("IsNetworkAvailable", &SdkMgr::IsNetworkAvailable)
        .Method("ShowToast", &SdkMgr::ShowToast)
        .Method("ShowCustomToast", &SdkMgr::ShowCustomToast)
        .Method("SetVibrator", &SdkMgr::SetVibrator)
        .Method("CancelVibrator", &SdkMgr::CancelVibrator)
        .Method("HasSafeArea", &SdkMgr::HasSafeArea)
        .Method("ReportKeyBehavior", &SdkMgr::ReportKeyBehavior)
        .Method("GetCurrentCountry", &SdkMgr::GetCurrentCountry)
        .Method("SetServerIpCountry", &SdkMgr::SetServerIpCountry)
        .Method("GetRealCountry", &SdkMgr::GetRealCountry)
        .Method("UnityLog", &SdkMgr::UnityLog)
        .Method("GetNgister", &SdkMgr::GetNgister)
        .Method("GetEncryptData", &SdkMgr::GetEncryptData)
        .Method("GetDecryptData", &SdkMgr::GetDecryptData)
        .Method("OnJump", &SdkMgr::OnJump)
        .Method("RequestSMId", &SdkMgr::RequestSMId)
        .Method("GetConfig", &SdkMgr::GetConfig)
        .Method("InitQelParams", &SdkMgr::InitQelParams)
        .Method("SetUserInfo", &SdkMgr::SetUserInfo)
        .Method("ReportData", [](SdkMgr& m, const SDK::ReportData& d) { m.ReportData(d); })
        .Method("ReportData", [](SdkMgr& m, const std::string& e, const std::string& n,
                                 const std::string& v) { m.ReportData(e, n, v); })
        .Method("FinishActivity", &SdkMgr::FinishActivity)
        .Method("RequestTDId", &SdkMgr::RequestTDId)
        .Method("getActivityNumByDate", &SdkMgr::getActivityNumByDate)
        .Method("Get_HSToken", &SdkMgr::Get_HSToken)
        .Method("WxLogin", &SdkMgr::WxLogin)
        .Method("OpenPrivacyDialog", &SdkMgr::OpenPrivacyDialog)
        .Method("OpenUserDialog", &SdkMgr::OpenUserDialog)
        .Method("OpenHelpCenter", &SdkMgr::OpenHelpCenter)
        .Method("OpenRecord", &SdkMgr::OpenRecord)
        .Method("CloseSplash", &SdkMgr::CloseSplash)
        .Method("YsdkLogin", &SdkMgr::YsdkLogin)
        .Method("GetChannelName", &SdkMgr::GetChannelName)
        .Method("GetVersionName", &SdkMgr::GetVersionName)
        .Method("GetVersionCode", &SdkMgr::GetVersionCode)
        .Method("OpenFullScreenURL", &SdkMgr::OpenFullScreenURL)
        .Method("showUnionRewardAd", &SdkMgr::showUnionRewardAd)
        .Method("showAd", &SdkMgr::showAd)
        .Method("showInterstitial", &SdkMgr::showInterstitial)
        .Method("OnSplashAdFinish", &SdkMgr::OnSplashAdFinish)
        .Method("OnAgreeAndEnter", &SdkMgr::OnAgreeAndEnter)
        .Method("OnAgreeAlready", &SdkMgr::OnAgreeAlready)
        .Method("OnRefuseAndExist", &SdkMgr::OnRefuseAndExist)
        .Method("SetIpCountryCallBack", &SdkMgr::SetIpCountryCallBack)
        .Method("SetOnGetCoinfig", &SdkMgr::SetOnGetCoinfig)
        .Method("OnYSDKLoginSuccess", &SdkMgr::OnYSDKLoginSuccess);
    // The return type is written out because a lambda without it would return by value and try to
    // copy the manager. Instance() is called at each read and gives a reference, so no Tracked
    // pair is used here.
    b.Property("SdkMgr.Instance", []() -> SdkMgr& { return SdkMgr::Instance(); });
}

// The binding named HotDllMgr.InitAot also serves as the mark by which Register recognises a
// binder it has already filled, so it must stay registered under exactly that name.
void BindHot(Binder& b) {
    // The getter returns a copy of the list, so a script that appends to it changes nothing until
    // it assigns the list back. To add a fourth module name, it reads the three, appends one and
    // sets all four, before the load that should use them.
    b.Property(
         "HotDllMgr.AOTMetaAssemblyNames", [] { return HotDllMgr::AOTMetaAssemblyNames(); },
         [](std::vector<std::string> names) {
             // Replaces the whole list, and its order is the order in which metadata is
             // supplemented. A name left out of the new list is no longer collected by a later
             // load.
             HotDllMgr::AOTMetaAssemblyNames() = std::move(names);
         })
        .Property(
            "HotDllMgr.hotPath", [] { return HotDllMgr::hotPath(); },
            [](std::vector<std::string> names) { HotDllMgr::hotPath() = std::move(names); })
        .Function("HotDllMgr.GetAssetData", &HotDllMgr::GetAssetData)
        .Function("HotDllMgr.InitAot", &HotDllMgr::InitAot)
        .Function("HotDllMgr.LoadAot", &HotDllMgr::LoadAot)
        .Function("HotDllMgr.StartDownLoad", &HotDllMgr::StartDownLoad);
}

}  // namespace

std::vector<ServiceBindings::Extension>& ServiceBindings::Extensions() {
    // A function-local static is built on the first call, so AddExtension also works during the
    // static initialisation of another source file, whatever the order in which those run.
    static std::vector<Extension> extensions;
    return extensions;
}

// Extensions are kept in the order they were added and are not compared with each other, so adding
// the same one twice makes it run twice on each binder.
void ServiceBindings::AddExtension(Extension extension) {
    // An empty extension is dropped here, which lets the loop in Register call its entries without
    // testing them.
    if (extension) Extensions().push_back(std::move(extension));
}

// Fills one binder. The list of extensions is not emptied afterwards, so a second binder receives
// the same extensions as the first.
void ServiceBindings::Register(Binder& b) {
    // Makes a repeated call on the same binder harmless: nothing is bound twice and no extension
    // runs again. BindHot, which sets this name, is the last of the six groups, so the name is
    // present only after the other five have gone through.
    if (b.Has("HotDllMgr.InitAot")) return;
    BindSettings(b);
    BindVersioning(b);
    BindBundles(b);
    BindNet(b);
    BindSdk(b);
    BindHot(b);
    // Extensions come last and can rely on the built-in names being there. An extension must not
    // call AddExtension from here, because push_back may move the vector's storage while this loop
    // is still walking it.
    for (const auto& extension : Extensions()) extension(b);
}

}  // namespace Kavri::Hot
