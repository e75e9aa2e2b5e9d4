// The launcher scene, the first scene of the app: the receiver of the Java
// side's messages, and the launcher object whose GameEntry is linked to the
// loading screen with its controls.
//
//   SdkListen (SdkMono; renames itself "QelUnityManager" and survives scene loads)
//   Launcher (GameEntry, _Loading -> Canvas)
//     Canvas (Loading, each control field -> the child of that name)
//       lbl_Loading (TextLabel)   slider_Progress (Slider)
//       wechatLogin, hidden: btn_Login togAgree btn_Private btn_User
//       wechatNotice, hidden: btn_PrivateNotice btn_UserNotice btn_Agree btn_NoAgree
//       netError, hidden: btn_Retry
//
// The entry object of the hot-update code is later placed under "Launcher".
// The desktop player, the example game, the benchmarks and the tests build their
// launcher from these templates, as a phone app's scene file would hold them.
#pragma once
#include <string>

#include "platform/engine/ObjectTemplate.h"

namespace plat::engine {
class Engine;
}
namespace Game {

class GameEntry;
class Loading;

inline constexpr const char* kLauncherSceneName = "Launcher";

// The two root objects as templates (what a scene file would hold).
plat::engine::ObjectTemplate ReceiverTemplate();
plat::engine::ObjectTemplate LauncherTemplate();
// The loading screen alone ("Canvas" and its controls), for a host that links it to a
// launch of its own. `below`: the path from the root of what is instantiated to the
// screen with a trailing "/" ("" when the screen is that root).
plat::engine::ObjectTemplate LoadingScreenTemplate(const std::string& below = "");

// Registers the component types the scene names and the scene itself.
void RegisterLauncherScene(plat::engine::Engine& engine);

struct LauncherObjects {
    Game::GameEntry* entry = nullptr;
    Game::Loading* loading = nullptr;
};
// The launcher's components after the scene was loaded (null when missing).
LauncherObjects FindLauncherObjects(plat::engine::Engine& engine);

}  // namespace Game
