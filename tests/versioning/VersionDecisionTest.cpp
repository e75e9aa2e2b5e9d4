// The decision from the three lists' versions, as a table.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "versioning/VersionDecision.h"
#include "versioning/VersionString.h"

namespace {

using Game::VersionAction;

// One case: the versions handed to DecideVersions and the single outcome expected, either an
// action or an error text. The name labels failure messages, since all rows share one test.
struct Row {
    std::string name;
    // An absent downloaded version is a normal input with an action of its own, while an absent
    // server or package version must end in an error.
    std::optional<std::string> server, package, downloaded;
    std::optional<VersionAction> action;  // none: a VersionFormatError naming `error`
    // Read only when action is none, so rows that expect an action leave it out.
    std::string error = {};
};

TEST(DecideVersions, Table) {
    // Components compare as numbers: 1.0.10 is newer than 1.0.9, though text order puts it first.
    // Downloads change the outcome too: server 1.0.1 with package 1.0.2 gives Nothing alone, but
    // ServerOlder beside downloads of 1.0.3.
    const std::vector<Row> rows = {
        {"FirstLaunchWithANewerServer", "1.0.3", "1.0.2", std::nullopt, VersionAction::CompareAll},
        {"EmptyDownloadedVersionIsNoDownloads", "1.0.3", "1.0.2", "", VersionAction::CompareAll},
        {"PackageCurrent", "1.0.2", "1.0.2", std::nullopt, VersionAction::Nothing},
        {"PackageNewerThanTheServer", "1.0.1", "1.0.2", std::nullopt, VersionAction::Nothing},
        {"NewerThanTheDownloads", "1.0.4", "1.0.2", "1.0.3", VersionAction::CompareAll},
        {"TheDownloadedRelease", "1.0.3", "1.0.2", "1.0.3", VersionAction::CompareUnvouched},
        {"NumericNotTextual", "1.0.10", "1.0.2", "1.0.9", VersionAction::CompareAll},
        {"PackageCaughtUp", "1.0.3", "1.0.3", "1.0.3", VersionAction::PackageServes},
        {"PackageBeyondTheDownloads", "1.0.3", "1.0.4", "1.0.3", VersionAction::PackageServes},
        {"ServerWentBack", "1.0.2", "1.0.1", "1.0.3", VersionAction::ServerOlder},
        {"ServerWentBackBelowThePackage", "1.0.1", "1.0.2", "1.0.3", VersionAction::ServerOlder},
        {"NoServerVersion", std::nullopt, "1.0.2", std::nullopt, std::nullopt,
         "the server list has no version line"},
        {"NoPackageVersion", "1.0.3", std::nullopt, std::nullopt, std::nullopt,
         "the package list has no version line"},
        {"MalformedDownloadedVersion", "1.0.3", "1.0.2", "1.0.x", std::nullopt,
         "comparing the server list with the downloaded list"},
    };
    for (const Row& row : rows) {
        if (row.action) {
            EXPECT_EQ(Game::DecideVersions(row.server, row.package, row.downloaded), *row.action)
                << row.name;
            continue;
        }
        // Another exception type is not caught here and would end the test before the remaining
        // rows.
        try {
            Game::DecideVersions(row.server, row.package, row.downloaded);
            ADD_FAILURE() << row.name << ": no error";
        } catch (const Game::VersionFormatError& e) {
            // A substring match, so the message may carry further detail around the expected text.
            EXPECT_NE(std::string(e.what()).find(row.error), std::string::npos)
                << row.name << ": " << e.what();
        }
    }
}

}  // namespace
