// The service interface of the hot-update code: the shell's public operations
// under Shell.<Class>..., with the names and arguments the game code calls
// them by (docs/script-services.md lists them all; the launch's own come from
// launch/LaunchBindings.h through AddExtension):
//
//   Shell.GameEntry.instance:LoadingEnd() Shell.GameEntry.instance._Loading:ShowLogin(fn)
//   Shell.GameDefine.isVersion (read/write)           Shell.GameDefine.ServerURL (read-only)
//   Shell.Debug.Log(text) Shell.SimpleLoader.InstantiateGameObject(path, parent)
//   Shell.VersionMgr.instance:CheckFileIsInVersionFile(p)
//   Shell.VersionDownMgr.instance:TryGetRes(p, fn)    Shell.GameEntry.instance.netUrl:GetSignUrl(r,
//   true) Shell.SdkMgr.Instance:ShowRewardVideoAd(false, "") Shell.SdkMgr.Instance:showAd(f1, f2,
//   f3, f4, f5) Shell.MD5Helper.GetStrMd5(text)                   Shell.TimeUtil.ConvertTime(61.5)
//
// Records of the bridge (ReportData, ParamData, ...) are passed as tables of
// their fields; results that are records come back as tables. Byte arrays are
// script strings. Where the shell's operation changes a byte array in place
// (ByteHelper.WriteTo) the binding returns the new array instead, one name per
// integer width (WriteToUInt32, WriteToInt32, WriteToUInt8, WriteToInt16,
// WriteToUInt16). File paths a script hands to the digest helpers must lie in
// the persistent or the package directory (a relative path is taken below the
// persistent directory).
#pragma once
#include <functional>
#include <vector>

namespace plat::script {
class Binder;
}

namespace Kavri::Hot {

struct ServiceBindings {
    using Extension = std::function<void(plat::script::Binder&)>;

    ServiceBindings() = delete;
    // Binds everything once per runtime (a second call does nothing), the
    // extensions last, in the order they were added.
    static void Register(plat::script::Binder& binder);
    // Bindings of a folder above this one (the launch adds Shell.GameEntry and
    // Shell.Loading): added once at start-up, before the hot-update code loads.
    static void AddExtension(Extension extension);

private:
    static std::vector<Extension>& Extensions();
};

}  // namespace Kavri::Hot
