#include "versioning/StepFailure.h"

#include <utility>

#include "platform/http/WebRequest.h"

namespace Game {

using plat::http::WebRequest;

StepFailure StepFailure::Of(Step step, FailureKind kind, std::string detail, std::string line) {
    return {step, LaunchFailure{kind, std::move(detail)}, std::move(line), Halt::Panel};
}

StepFailure StepFailure::Line(Step step, std::string line, Halt halt) {
    return {step, std::nullopt, std::move(line), halt};
}

LaunchFailure RequestFailureCause(const WebRequest& request, std::string_view url,
                                  const char* cap) {
    std::string where = LaunchFailures::PlainUrl(url);
    const long status = request.responseCode();
    const std::string& error = request.error();
    if (request.bodyTooLarge())
        return {FailureKind::ServerContent, where + ": " + error + " (build setting " + cap + ")"};
    if (status >= 400)
        return {FailureKind::HttpStatus, "HTTP " + std::to_string(status) + " from " + where};
    return {FailureKind::Network, where + ": " + error};
}

LaunchFailure WindowStopCause(const std::string& url, const DownloadWindow::StopCause& cause) {
    std::string where = LaunchFailures::PlainUrl(url);
    if (cause.storage) return {FailureKind::LocalStorage, cause.reason};
    if (cause.status >= 400)
        return {FailureKind::HttpStatus, "HTTP " + std::to_string(cause.status) + " from " + where};
    return {cause.digest ? FailureKind::ServerContent : FailureKind::Network,
            where + ": " + cause.reason};
}

bool RequestFailed(const WebRequest& request) {
    auto r = request.result();
    return r == WebRequest::Result::ConnectionError || r == WebRequest::Result::ProtocolError ||
           r == WebRequest::Result::DataProcessingError;
}

}  // namespace Game
