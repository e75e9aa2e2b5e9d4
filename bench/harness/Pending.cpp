// Rows whose shell parts have not landed yet.
#include "Harness.h"

namespace bench {
namespace {
void Pending(Harness& h, const char* id, const char* name, const char* why) {
    Row r;
    r.id = id;
    r.name = name;
    r.shell = "-";
    h.report.Fail(std::move(r), why);
}
}  // namespace

void RunUpdateRows(Harness& h) {
    Pending(h, "update", "update", "VersionMgr has not landed");
}
void RunCheckRows(Harness& h) {
    Pending(h, "check", "check", "VersionMgr has not landed");
}
void RunLaunchRows(Harness& h) {
    Pending(h, "launch", "launch", "GameEntry has not landed");
}
void RunSigningRows(Harness& h) {
    Pending(h, "signing", "signing", "NetUrl has not landed");
}
int UpdateMemoryChild(const std::vector<std::string>&) {
    return 2;
}

}  // namespace bench
