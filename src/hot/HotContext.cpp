#include "hot/HotContext.h"

namespace Kavri::Hot {

HotContext& HotContext::Process() {
    static HotContext context;
    return context;
}

}  // namespace Kavri::Hot
