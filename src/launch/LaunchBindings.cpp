/*
 * Gives the hot-update scripts access to the running launch controller and its loading screen.
 * Install hands Bind to the service interface's extension list, and Bind then describes both
 * classes to the binder it receives.
 */
#include "launch/LaunchBindings.h"

#include "hot/ServiceBindings.h"
#include "launch/GameEntry.h"
#include "launch/Loading.h"
#include "net/NetUrl.h"
#include "platform/script/Binder.h"

namespace Game {

void LaunchBindings::Install() {
    static const bool installed = [] {
        Kavri::Hot::ServiceBindings::AddExtension(&LaunchBindings::Bind);
        return true;
    }();
    (void)installed;
}

void LaunchBindings::Bind(plat::script::Binder& b) {
    b.Class<Loading>("Loading")
        .Method("SetLoading", &Loading::SetLoading)
        .Method("ShowLogin", &Loading::ShowLogin)
        .Method("HideLogin", &Loading::HideLogin)
        .Method("ShowError", &Loading::ShowError)
        .Method("ShowLoading", &Loading::ShowLoading);
    // _Loading goes through LoadingScreen(), so a script gets null once the screen is destroyed.
    b.Class<GameEntry>("GameEntry")
        .Method("LoadingEnd", &GameEntry::LoadingEnd)
        .Method("RepeatCheck", &GameEntry::RepeatCheck)
        .Property("_Loading", [](GameEntry& g) { return g.LoadingScreen(); })
        .Property("netUrl", [](GameEntry& g) { return g.netUrl; });
    // Null before the controller's Start and again after LoadingEnd.
    b.Property("GameEntry.instance", [] { return GameEntry::instance; });
}

}  // namespace Game
