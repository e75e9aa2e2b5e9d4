/*
 * Creates the shared signing-clock state on the first call.
 */
#include "net/NetContext.h"

namespace Kavri::Url {

NetContext& NetContext::Process() {
    static NetContext context;
    return context;
}

}  // namespace Kavri::Url
