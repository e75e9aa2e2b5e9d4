/*
 * Builds the process state from the build settings and guards the values a host may replace.
 * Process() hands out the single instance, the constructor fills it, and Reset() fills it again.
 * Each key makes its verifier lazily from its text, so the text and the cached verifier must
 * change together.
 */
#include "base/BaseContext.h"

#include <stdexcept>

#include "BuildSettings.h"
#include "platform/engine/ListSignature.h"

namespace Game {

namespace {

// The base must come without a trailing slash: "b" with "/user" gives "b/user?package_name=" and
// the package id, while "b/" would give "b//user".
std::string PageUrl(std::string_view base, std::string_view path) {
    return std::string(base) + std::string(path) + "?package_name=" +
           std::string(BuildSettings::PackageId);
}

}  // namespace

BaseContext::WebPages::WebPages(std::string_view base)
    : privacy(PageUrl(base, "/private")),
      user(PageUrl(base, "/user")),
      help(PageUrl(base, "/help_center")) {}

BaseContext::PublicKey::PublicKey(std::string_view configured) : text(configured) {}
// Defaulted here because the header only forward-declares ListVerifier, and unique_ptr needs the
// complete type to delete it.
BaseContext::PublicKey::PublicKey(PublicKey&&) noexcept = default;
BaseContext::PublicKey& BaseContext::PublicKey::operator=(PublicKey&&) noexcept = default;
BaseContext::PublicKey::~PublicKey() = default;

const plat::engine::ListVerifier* BaseContext::PublicKey::Verifier() {
    if (text.empty()) return nullptr;
    // If construction throws, the pointer stays null and the next call tries again.
    if (!verifier) verifier = std::make_unique<plat::engine::ListVerifier>(text);
    return verifier.get();
}

void BaseContext::PublicKey::Override(std::string publicKey, const char* what) {
    if (overridden) throw std::logic_error(std::string("GameDefine: the ") + what + " is already set");
    text = std::move(publicKey);
    // Without this, Verifier() would go on returning the one made from the replaced text.
    verifier.reset();
    overridden = true;
}

BaseContext::BaseContext()
    : servers{std::string(BuildSettings::ServerReleaseURL),
              std::string(BuildSettings::ServerTestURL)},
      pages(BuildSettings::WebPagesBase),
      listKey(BuildSettings::ListPublicKey),
      answerKey(BuildSettings::AnswerPublicKey) {}

BaseContext& BaseContext::Process() {
    static BaseContext context;
    return context;
}

void BaseContext::Reset() {
    *this = BaseContext();
}

}  // namespace Game
