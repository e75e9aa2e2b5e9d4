// The launch's part of the script service interface: Shell.GameEntry (with
// Shell.GameEntry.instance) and Shell.Loading. The hot-update loader's bindings
// (hot/ServiceBindings.h) sit below the launch, so the launch adds its own
// through their extension point; GameEntry::RegisterType installs them.
#pragma once

namespace plat::script {
class Binder;
}

namespace Game {

struct LaunchBindings {
    LaunchBindings() = delete;
    // Adds Bind to the service interface once per process (later calls do nothing).
    static void Install();
    static void Bind(plat::script::Binder& binder);
};

}  // namespace Game
