/*
 * Creates and clears the shared bridge state where SdkMgr is complete, so unique_ptr can delete
 * it.
 */
#include "sdk/SdkContext.h"

#include "sdk/SdkMgr.h"

namespace SDK {

SdkContext::SdkContext() = default;
SdkContext::~SdkContext() = default;

SdkContext& SdkContext::Process() {
    static SdkContext context;
    return context;
}

void SdkContext::Reset() {
    manager.reset();
    backend.reset();
}

}  // namespace SDK
