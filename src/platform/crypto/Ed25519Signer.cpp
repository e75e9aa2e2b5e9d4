/*
 * Loads an Ed25519 private key from PEM text through OpenSSL, then signs messages and exports the
 * public half with it. The constructor either leaves a checked key in key_ or throws KeyError, so
 * Sign and PublicKeyDer use it without testing it again.
 */
#include "platform/crypto/Ed25519Signer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace plat::crypto {

Ed25519Signer::KeyError::KeyError(KeyProblem problem)
    : std::runtime_error(
          "no Ed25519 private key in PEM form (make one with `openssl genpkey -algorithm "
          "ed25519 -out FILE`)"),
      problem_(problem) {}

struct Ed25519Signer::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

Ed25519Signer::Ed25519Signer(std::string_view pem) : key_(std::make_unique<Key>()) {
    // The BIO reads pem's memory in place, so the text need only stay valid until the constructor
    // returns.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio) key_->pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // A failed parse leaves entries in the thread's OpenSSL error queue, where a later check could
    // mistake them for its own.
    ERR_clear_error();
    if (!key_->pkey) throw KeyError(KeyProblem::NotPem);
    if (EVP_PKEY_id(key_->pkey) != EVP_PKEY_ED25519) throw KeyError(KeyProblem::NotEd25519);
}

Ed25519Signer::~Ed25519Signer() = default;

std::string Ed25519Signer::Sign(std::string_view message) const {
    std::string sig(64, '\0');
    size_t len = sig.size();
    // One context per call: a shared key is only read, so threads may sign at once.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 hashes the message itself, which also calls for the
    // one-shot EVP_DigestSign.
    bool ok =
        ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || len != sig.size()) throw std::runtime_error("Ed25519 signing failed");
    return sig;
}

std::vector<uint8_t> Ed25519Signer::PublicKeyDer() const {
    int n = i2d_PUBKEY(key_->pkey, nullptr);
    if (n <= 0) throw std::runtime_error("cannot export the Ed25519 public key");
    std::vector<uint8_t> der(static_cast<size_t>(n));
    // i2d_PUBKEY advances the pointer it is given, so it gets a separate one.
    unsigned char* p = der.data();
    if (i2d_PUBKEY(key_->pkey, &p) != n)
        throw std::runtime_error("cannot export the Ed25519 public key");
    return der;
}

}  // namespace plat::crypto
