/*
 * Loads an Ed25519 private key once, in the constructor, then signs messages with it and exports
 * its public half. Since the constructor throws on any other kind of key, the other methods can
 * rely on key_ holding a usable one.
 */
#include "packer/ListSigner.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "packer/Packer.h"
#include "platform/engine/Crypto.h"

namespace packer {

// Owns the OpenSSL key. EVP_PKEY_free accepts null, so destruction also works when the constructor
// throws before a key was loaded.
struct ListSigner::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

ListSigner::ListSigner(const std::filesystem::path& keyFile)
    : key_(std::make_unique<Key>()), keyFile_(keyFile.string()) {
    FILE* f = std::fopen(keyFile_.c_str(), "rb");
    if (!f)
        throw PackError(keyFile_ + ": cannot read the signing key: " + std::strerror(errno));
    key_->pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    // A failed read leaves entries in OpenSSL's per-thread error queue, where later calls could
    // mistake them for their own.
    ERR_clear_error();
    if (!key_->pkey)
        throw PackError(keyFile_ + ": not a PEM private key (make one with "
                                   "`openssl genpkey -algorithm ed25519 -out FILE`)");
    if (EVP_PKEY_id(key_->pkey) != EVP_PKEY_ED25519)
        throw PackError(keyFile_ + ": the signing key must be an Ed25519 key");
}

// Defined here because unique_ptr needs the complete Key type to delete it.
ListSigner::~ListSigner() = default;

std::string ListSigner::Sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    size_t len = sig.size();
    // No digest is named because Ed25519 does its own hashing and takes the whole message in one
    // call.
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
              EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || len != 64) throw PackError(keyFile_ + ": signing failed");
    return sig;
}

std::string ListSigner::PublicKeyBase64() const {
    // The first call only measures. The second advances the pointer it is given, hence the
    // separate p.
    int n = i2d_PUBKEY(key_->pkey, nullptr);
    if (n <= 0) throw PackError(keyFile_ + ": cannot export the public key");
    std::vector<unsigned char> der(static_cast<size_t>(n));
    unsigned char* p = der.data();
    i2d_PUBKEY(key_->pkey, &p);
    return plat::engine::Base64Encode(der.data(), der.size());
}

}  // namespace packer
