/*
 * Checks a message against a detached Ed25519 signature using OpenSSL. The constructor turns a
 * comma-separated list of Base64 or PEM public keys into parsed keys and throws if one of them is
 * unusable. Verify then accepts a signature that matches any one of those keys.
 */
#include "platform/engine/ListSignature.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/engine/Crypto.h"

namespace plat::engine {
namespace {

// Length of a raw Ed25519 signature in bytes.
constexpr size_t kSignatureSize = 64;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey ParseKey(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    // d2i_PUBKEY moves p past what it parsed, so p short of the end means trailing bytes, which
    // are refused. Other key types are refused too, and the smart pointer frees the key.
    if (!key || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size() ||
        EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        return nullptr;
    return key;
}

// The Base64 body of a PEM text, or the text itself when it has no armour.
std::string_view PemBody(std::string_view text) {
    constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
    constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
    auto b = text.find(kBegin);
    if (b == std::string_view::npos) return text;
    text.remove_prefix(b + kBegin.size());
    auto e = text.find(kEnd);
    // An opening line without its closing line gives an empty body, not the rest of the text.
    return e == std::string_view::npos ? std::string_view{} : text.substr(0, e);
}

}  // namespace

struct ListVerifier::Key {
    std::vector<Pkey> pkeys;
};

ListVerifier::ListVerifier(std::string_view publicKeys) : key_(std::make_unique<Key>()) {
    // Several keys, separated by commas, while a team moves from one to the next.
    for (size_t at = 0; at <= publicKeys.size();) {
        // For "A,B" the first piece ends at 1 and the second starts at 2. A trailing comma still
        // yields one last, empty piece.
        size_t comma = publicKeys.find(',', at);
        std::string_view one =
            publicKeys.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        std::string der;
        try {
            auto bytes = Base64Decode(PemBody(one));
            der.assign(bytes.begin(), bytes.end());
        } catch (const std::invalid_argument&) {
            // Bad Base64 ends in the same exception as a key that does not parse.
            der.clear();
        }
        Pkey key = der.empty() ? nullptr : ParseKey(der);
        if (!key)
            throw std::invalid_argument(
                "list signing key: not an Ed25519 public key (expected the Base64 body of "
                "`openssl pkey -pubout`, several separated by commas)");
        key_->pkeys.push_back(std::move(key));
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
}

// Defined here because unique_ptr needs the complete Key type to delete it.
ListVerifier::~ListVerifier() = default;

bool ListVerifier::Verify(std::string_view message, std::string_view signature) const {
    if (signature.size() != kSignatureSize) return false;
    for (const auto& pkey : key_->pkeys) {
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
        if (!ctx) return false;
        // Ed25519 hashes internally, so no digest is named, and OpenSSL offers it only through the
        // one-shot EVP_DigestVerify.
        if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) continue;
        // Only 1 means a match; 0 and negative errors both move on to the next key.
        if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1)
            return true;
    }
    return false;
}

}  // namespace plat::engine
