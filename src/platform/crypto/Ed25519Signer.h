// An Ed25519 private key from its PEM text (`openssl genpkey -algorithm ed25519`),
// signing with raw 64-byte signatures: the form `openssl pkeyutl -sign -rawin` writes.
// The packer signs list statements with it and the reference server its answers.
// Sign is safe from several threads at once. The key never appears in an error text.
#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plat::crypto {

class Ed25519Signer {
public:
    enum class KeyProblem {
        NotPem,      // no private key in PEM form
        NotEd25519,  // a private key of another algorithm
    };
    // What the constructor throws; what() reads the same for both problems.
    class KeyError : public std::runtime_error {
    public:
        explicit KeyError(KeyProblem problem);
        KeyProblem problem() const { return problem_; }

    private:
        KeyProblem problem_;
    };

    explicit Ed25519Signer(std::string_view pem);
    ~Ed25519Signer();
    Ed25519Signer(const Ed25519Signer&) = delete;
    Ed25519Signer& operator=(const Ed25519Signer&) = delete;

    // The raw 64-byte signature of `message`; throws std::runtime_error when signing fails.
    std::string Sign(std::string_view message) const;
    // The public key as DER (SubjectPublicKeyInfo): what a PEM public key holds in Base64.
    std::vector<uint8_t> PublicKeyDer() const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
};

}  // namespace plat::crypto
