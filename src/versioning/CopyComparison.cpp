/*
 * Turns what is known of one list entry into an action, a change to the downloaded list and log
 * lines, without touching the disk. PackageState's answer feeds LookFor, which says whether the
 * stored copy matters. DecideCopy asks LookFor again with the same inputs, so an entry whose copy
 * was not looked at is settled before stored or digest is read. TraceLines and CountLine only word
 * the result.
 */
#include "versioning/CopyComparison.h"

#include "platform/engine/TextFormat.h"

namespace Game {

Packaged PackageState(const std::string* package, std::string_view listed) {
    if (!package) return Packaged::Absent;
    return *package == listed ? Packaged::Current : Packaged::Changed;
}

CopyLook LookFor(Packaged packaged, bool recorded, bool unvouchedOnly) {
    if (packaged == Packaged::Current) return CopyLook::Nothing;
    if (unvouchedOnly && recorded) return CopyLook::Nothing;
    return CopyLook::Copy;
}

CopyDecision DecideCopy(const CopyFacts& facts, bool unvouchedOnly) {
    CopyDecision d;
    const bool recorded = facts.recorded.has_value();
    if (LookFor(facts.packaged, recorded, unvouchedOnly) == CopyLook::Nothing) {
        // The default decision is Skip with forget false, so in this mode the downloaded record
        // stays even when the package's copy is current.
        if (unvouchedOnly) return d;  // vouched for already: left as it is
        d.action = CopyAction::Package;
        d.forget = recorded;
        return d;
    }
    if (facts.packaged != Packaged::Absent)
        d.trace = facts.stored ? CopyTrace::Compared : CopyTrace::NoCopy;
    // An empty optional equals no text, so an unreadable copy is fetched even if the listed digest
    // is "".
    if (facts.stored && facts.digest == facts.listed) {
        // A good copy; one of a file the package lacks is recorded as well, so a copy
        // stored by a download that was cut short (no list written yet) is served and listed.
        d.action = CopyAction::Keep;
        // A missing record also compares unequal: none against "a1" sets record, "a1" against "a1"
        // does not.
        d.record = facts.recorded != facts.listed;
        return d;
    }
    d.action = CopyAction::Fetch;
    return d;
}

std::vector<std::string> TraceLines(const CopyFacts& facts, const CopyDecision& decision) {
    std::vector<std::string> lines;
    const std::string_view package = facts.package.value_or("");
    const std::string listed(facts.listed);
    switch (decision.trace) {
        case CopyTrace::None:
            break;
        case CopyTrace::Compared:
            lines.emplace_back(facts.path);
            lines.push_back("Down:" + std::string(facts.digest.value_or("")) + " res:" + listed +
                            " pack:" + std::string(package));
            break;
        case CopyTrace::NoCopy:
            lines.emplace_back(facts.path);
            lines.push_back("res:|" + listed + "| pack:|" + std::string(package) + "|");
            break;
    }
    if (decision.action == CopyAction::Fetch)
        lines.push_back("NeedUpdate:" + std::string(facts.path));
    return lines;
}

std::optional<std::string> CountLine(bool unvouchedOnly, size_t looked, size_t fetched) {
    if (unvouchedOnly && looked == 0) return std::nullopt;
    return plat::engine::FormatText("listNeedUpdate Count:{0}", {std::to_string(fetched)});
}

}  // namespace Game
