/*
 * Keeps the verdict per thread; each scope saves the previous value and restores it on
 * destruction, so nested scopes unwind correctly, even through exceptions.
 */
#include "platform/http/CertificateHandler.h"

namespace plat::http {
namespace {
thread_local bool t_standardVerdict = false;
}

bool CertificateHandler::StandardVerdict() {
    return t_standardVerdict;
}

namespace detail {
StandardVerdictScope::StandardVerdictScope(bool verdict) : previous_(t_standardVerdict) {
    t_standardVerdict = verdict;
}
StandardVerdictScope::~StandardVerdictScope() {
    t_standardVerdict = previous_;
}
}  // namespace detail

}  // namespace plat::http
