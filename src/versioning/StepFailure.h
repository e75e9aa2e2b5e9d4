// A step of the version manager's work that could not go on, as one value: which step
// waits for the retry, the cause to record for the launch's report, the error line and
// how the launch learns of it. The step units build it where they meet the failure; the
// manager alone turns it into the log line, the record (LaunchFailures) and the
// network-error panel (VersionMgr::Fail), always in that order.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "versioning/DownloadWindow.h"
#include "versioning/LaunchFailure.h"

namespace plat::http {
class WebRequest;
}

namespace Game {

// The step of the version manager that stopped and waits for its retry.
enum class Step {
    None,
    Query,     // the signed version query
    Lists,     // the server, package or downloaded list
    Download,  // a file of the update (its bound reached, or it could not be stored)
    Assets,    // the asset step (the hot-update code was not loaded)
};

struct StepFailure {
    // What the launch sees of it.
    enum class Halt {
        Panel,  // the step waits for the retry behind the network-error panel
        Wait,   // the step waits for the retry; the panel is someone else's to show
        None,   // nothing waits (a fetch of the hot-update code's own, a later step's cause)
    };
    Step step = Step::None;
    // The cause to record; none when it was recorded where it was met.
    std::optional<LaunchFailure> cause;
    // The error line; empty when it was logged already (or there is none).
    std::string line;
    Halt halt = Halt::Panel;

    // The usual failure: a cause of `kind` and the step's error line, behind the panel.
    static StepFailure Of(Step step, FailureKind kind, std::string detail, std::string line);
    // A failure whose cause was recorded already: only the line and the halt.
    static StepFailure Line(Step step, std::string line, Halt halt = Halt::Panel);
};

// The cause of a request that failed: an answer beyond its cap (named by its build
// setting `cap`), the status where the server answered with one, else the network, with
// the address but never its query.
LaunchFailure RequestFailureCause(const plat::http::WebRequest& request, std::string_view url,
                                  const char* cap);

// The cause of a download window that stopped at the file fetched from `url`.
LaunchFailure WindowStopCause(const std::string& url, const DownloadWindow::StopCause& cause);

// True for a request that ended without an answer to use (the connection, the protocol
// or the processing of the body failed).
bool RequestFailed(const plat::http::WebRequest& request);

}  // namespace Game
