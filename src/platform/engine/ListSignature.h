// Ed25519 signatures of content lists' statements (ListStatement.h): the raw
// 64-byte signature, the form `openssl pkeyutl -sign -rawin` produces. The packer
// writes them; the shell checks them with the public key of its build settings
// before it uses a fetched list.
#pragma once
#include <memory>
#include <string_view>

namespace plat::engine {

// A public key as configured: the Base64 body of the PEM form (what
// `openssl pkey -pubout` prints between its header lines), or the whole PEM
// text; several separated by commas while a team moves to a new key (a signature
// of any of them holds). Throws std::invalid_argument when one is no Ed25519
// public key, so a misconfigured build fails loudly instead of accepting every list.
class ListVerifier {
public:
    explicit ListVerifier(std::string_view publicKey);
    ~ListVerifier();
    ListVerifier(const ListVerifier&) = delete;
    ListVerifier& operator=(const ListVerifier&) = delete;

    // True when `signature` is a valid signature of `message` under the key.
    // A signature of the wrong length is simply invalid.
    bool Verify(std::string_view message, std::string_view signature) const;

private:
    struct Key;
    std::unique_ptr<Key> key_;  // parsed once
};

}  // namespace plat::engine
