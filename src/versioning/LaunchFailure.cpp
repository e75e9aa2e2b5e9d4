#include "versioning/LaunchFailure.h"

#include <exception>

#include "base/Debug.h"
#include "sdk/SdkMgr.h"
#include "versioning/VersioningContext.h"

namespace Game {

namespace {

std::optional<LaunchFailure>& Kept() {
    return VersioningContext::Process().launchFailure;
}

std::function<void(const LaunchFailure&)>& Observer() {
    return VersioningContext::Process().failureObserver;
}

}  // namespace

std::string_view ToString(FailureKind kind) {
    // Without a default case, compilers can warn about a kind added but not named here.
    switch (kind) {
        case FailureKind::Network:
            return "network";
        case FailureKind::HttpStatus:
            return "http-status";
        case FailureKind::ServerContent:
            return "server-content";
        case FailureKind::LocalStorage:
            return "local-storage";
        case FailureKind::Package:
            return "package";
        case FailureKind::Key:
            return "key";
        case FailureKind::HotCode:
            return "hot-code";
    }
    return "unknown";
}

std::string LaunchFailure::Line() const {
    std::string line(ToString(kind));
    if (!detail.empty()) {
        line += ": ";
        line += detail;
    }
    return line;
}

void LaunchFailures::Record(FailureKind kind, std::string detail) {
    LaunchFailure failure{kind, std::move(detail)};
    if (Observer()) Observer()(failure);
    // One failure, one event: what follows the kept cause is its consequence
    // (five bundles that do not open with a wrong key are one failure).
    if (Kept()) return;
    Kept() = failure;
    // The report must never turn one failure into two: a bridge that is not up
    // (a failure before consent) or a failing Java call only costs the event.
    try {
        SDK::SdkMgr::Instance().ReportData(kEventName, kEventParam, std::string(ToString(kind)));
    } catch (const std::exception& e) {
        Debug::LogWarning(std::string("launch failure not reported: ") + e.what());
    }
}

std::optional<LaunchFailure> LaunchFailures::Current() {
    return Kept();
}

void LaunchFailures::Clear() {
    Kept().reset();
}

std::string LaunchFailures::PlainUrl(std::string_view url) {
    // "a/b?x=1#y" becomes "a/b". With neither mark, `cut` is npos and substr keeps the whole text.
    size_t cut = url.find_first_of("?#");
    return std::string(url.substr(0, cut));
}

void LaunchFailures::SetObserver(std::function<void(const LaunchFailure&)> observer) {
    Observer() = std::move(observer);
}

}  // namespace Game
