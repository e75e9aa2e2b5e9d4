#include "versioning/AcceptAllCertificatesPublicKey.h"

namespace Game {

bool AcceptAllCertificatesPublicKey::ValidateCertificate(
    const std::vector<uint8_t>& certificateData) {
    // The HTTP client keeps its own validation in force; this handler agrees with it
    // and never accepts an empty certificate.
    return !certificateData.empty() && StandardVerdict();
}

}  // namespace Game
