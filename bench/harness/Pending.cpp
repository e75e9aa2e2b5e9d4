// Rows whose shell parts have not landed yet.
#include "Harness.h"

namespace bench {

void RunLaunchRows(Harness& h) {
    Row r;
    r.id = "launch";
    r.name = "launch";
    r.shell = "-";
    h.report.Fail(std::move(r), "the launch controller has not landed");
}

}  // namespace bench
