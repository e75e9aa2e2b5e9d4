// What the installed hot-update loader (VersionMgr::InitAotHook) throws once it
// has logged each fault and shown the network-error panel: the asset step then
// waits for the panel's retry. The loader lives above this folder
// (Kavri::Hot::HotLoadError derives from this), so the check names only this.
#pragma once
#include <stdexcept>

namespace Game {

class HotCodeLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace Game
