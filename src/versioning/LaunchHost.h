// What the version check and the hot-update loader need of the running launch:
// the loading screen's bar and network-error panel, the launch's request builder
// and the component that hosts its frame tasks. The launch controller
// (Game::GameEntry, in the launch folder above this one) provides it; the
// folders below the launch reach the running launch only through here, so no
// lower folder names a class of the launch.
//
// Everything here runs on the main thread.
#pragma once

namespace plat::engine {
class Component;
}
namespace Kavri::Url {
class NetUrl;
}

namespace Game {

class LaunchHost {
public:
    // The running launch, null when none (GameEntry::instance, looked up through
    // the function the launch installs when its controller is first made; the
    // process VersioningContext keeps it).
    static LaunchHost* Current();

    // The loading screen's bar, 0..1 (nothing when the launch has no screen).
    virtual void ShowProgress(float value) = 0;
    // The loading screen's network-error panel with its retry button.
    virtual void ShowNetworkError() = 0;
    // The launch's signed-request builder, null before the launch made it.
    virtual Kavri::Url::NetUrl* RequestBuilder() = 0;
    // The component whose frame tasks belong to the launch.
    virtual plat::engine::Component& TaskHost() = 0;

protected:
    ~LaunchHost() = default;
};

}  // namespace Game
