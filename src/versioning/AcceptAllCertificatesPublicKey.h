// The certificate handler of the signed version query. Despite its name it accepts
// exactly what the standard validation accepts (chain to a trusted root, validity,
// host name): it gives that same verdict for the certificate the server presents.
#pragma once
#include "platform/http/CertificateHandler.h"

namespace Game {

class AcceptAllCertificatesPublicKey : public plat::http::CertificateHandler {
public:
    bool ValidateCertificate(const std::vector<uint8_t>& certificateData) override;
};

}  // namespace Game
