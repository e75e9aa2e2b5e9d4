/*
 * Turns fault descriptions, from option text or JSON, into checked Fault values and keeps them in
 * a table that hands them out by request path. Both parsers end in Validate and so accept the same
 * ranges, while Add checks nothing itself. Take stamps each fault with the current clear count,
 * and Stall compares that stamp to notice a Clear, so it expects a fault that came from Take. One
 * mutex guards the list and the count.
 */
#include "FaultTable.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace refserver {
namespace {

bool Matches(const std::string& pattern, const std::string& path) {
    if (!pattern.empty() && pattern.back() == '*')
        return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return pattern == path;
}

void Validate(const Fault& f) {
    if (f.path.empty() || f.path[0] != '/')
        throw std::invalid_argument("fault path must begin with \"/\": \"" + f.path + "\"");
    // Take counts down only positive values, so -1 means without limit. A 0 would never run out
    // either and is refused.
    if (f.count == 0 || f.count < -1)
        throw std::invalid_argument("fault count must be positive or -1");
    // Such values are checked only for the kind that uses them; a stall with status=200 passes.
    if (f.kind == FaultKind::Status && (f.status < 400 || f.status > 599))
        throw std::invalid_argument("fault status must be 400..599");
    if (f.kind == FaultKind::Throttle && f.rate == 0)
        throw std::invalid_argument("throttle needs rate=<bytes per second> above 0");
    if (f.kind == FaultKind::Stall && f.seconds <= 0)
        throw std::invalid_argument("stall needs seconds=<positive number>");
    if (f.kind == FaultKind::Redirect && f.location.empty())
        throw std::invalid_argument("redirect needs location=<URL>");
    if (f.location.find_first_of("\r\n") != std::string::npos)
        throw std::invalid_argument("a redirect location must not hold CR or LF");
    if (f.seconds < 0) throw std::invalid_argument("seconds must not be negative");
}

template <typename T>
T ParseNumber(const std::string& key, const std::string& value) {
    try {
        size_t used = 0;
        T v;
        if constexpr (std::is_floating_point_v<T>)
            v = static_cast<T>(std::stod(value, &used));
        else
            v = static_cast<T>(std::stoll(value, &used));
        // stod and stoll stop at the first character that does not fit: "12abc" gives 12 with used
        // at 2 of 5, and is refused here.
        if (used != value.size()) throw std::invalid_argument("trailing text");
        if constexpr (std::is_unsigned_v<T>) {
            // stoll accepts "-1" and the cast would make it a huge unsigned number, so the text
            // itself is searched for a minus sign.
            if (value.find('-') != std::string::npos) throw std::invalid_argument("negative");
        }
        return v;
    } catch (const std::exception&) {
        throw std::invalid_argument("fault " + key + " is not a number: \"" + value + "\"");
    }
}

}  // namespace

FaultKind ParseFaultKind(const std::string& name) {
    if (name == "status") return FaultKind::Status;
    if (name == "notfound" || name == "404") return FaultKind::NotFound;
    if (name == "corrupt") return FaultKind::Corrupt;
    if (name == "stall") return FaultKind::Stall;
    if (name == "throttle") return FaultKind::Throttle;
    if (name == "drop") return FaultKind::Drop;
    if (name == "norange") return FaultKind::NoRange;
    if (name == "noifrange") return FaultKind::NoIfRange;
    if (name == "redirect") return FaultKind::Redirect;
    throw std::invalid_argument(
        "unknown fault kind \"" + name +
        "\" (status, notfound, corrupt, stall, throttle, drop, norange, noifrange, redirect)");
}

Fault ParseFaultSpec(const std::string& spec) {
    // The first "=" ends the path. "/a.txt=status,status=503,count=2" gives the path "/a.txt", the
    // kind "status" and two options.
    auto eq = spec.find('=');
    if (eq == std::string::npos)
        throw std::invalid_argument("--fault wants PATH=KIND[,key=value...], got \"" + spec + "\"");
    Fault f;
    f.path = spec.substr(0, eq);
    std::string rest = spec.substr(eq + 1);
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        auto comma = rest.find(',', start);
        // Without a further comma the length is larger than what is left, and substr then takes
        // the rest.
        parts.push_back(rest.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // The loop pushes at least one part, so parts[0] exists; an empty one is refused as an unknown
    // kind.
    f.kind = ParseFaultKind(parts[0]);
    for (size_t i = 1; i < parts.size(); ++i) {
        auto kv = parts[i].find('=');
        if (kv == std::string::npos)
            throw std::invalid_argument("fault option wants key=value, got \"" + parts[i] + "\"");
        std::string key = parts[i].substr(0, kv), value = parts[i].substr(kv + 1);
        if (key == "count")
            f.count = ParseNumber<int>(key, value);
        else if (key == "status")
            f.status = ParseNumber<int>(key, value);
        else if (key == "seconds")
            f.seconds = ParseNumber<double>(key, value);
        else if (key == "rate")
            f.rate = ParseNumber<size_t>(key, value);
        else if (key == "after")
            f.after = ParseNumber<size_t>(key, value);
        else if (key == "location")
            f.location = value;
        else
            throw std::invalid_argument("unknown fault option \"" + key +
                                        "\" (count, status, seconds, rate, after, location)");
    }
    Validate(f);
    return f;
}

Fault ParseFaultJson(const std::string& text) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
        throw std::invalid_argument(std::string("fault body is not JSON: ") + e.what());
    }
    if (!j.is_object()) throw std::invalid_argument("fault body must be a JSON object");
    Fault f;
    try {
        // at() throws when a required key is missing, and the handler below rewords that. The
        // std::invalid_argument of ParseFaultKind is no JSON exception and passes through
        // unchanged.
        f.path = j.at("path").get<std::string>();
        f.kind = ParseFaultKind(j.at("kind").get<std::string>());
        if (j.contains("count")) f.count = j["count"].get<int>();
        if (j.contains("status")) f.status = j["status"].get<int>();
        if (j.contains("seconds")) f.seconds = j["seconds"].get<double>();
        if (j.contains("rate")) f.rate = j["rate"].get<size_t>();
        if (j.contains("after")) f.after = j["after"].get<size_t>();
        if (j.contains("location")) f.location = j["location"].get<std::string>();
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(std::string("bad fault: ") + e.what());
    }
    Validate(f);
    return f;
}

void FaultTable::Add(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

void FaultTable::Clear() {
    {
        std::lock_guard lock(mutex_);
        faults_.clear();
        ++clears_;
    }
    // Notified after the lock is released, so woken stalls can take the mutex at once.
    cleared_.notify_all();
}

// Sleeps for fault.seconds or until a Clear. The wait releases the mutex, so other calls go on
// meanwhile. If Clear ran between Take and this call, say from 3 to 4, the counts already differ
// and it returns immediately.
void FaultTable::Stall(const Fault& fault) {
    std::unique_lock lock(mutex_);
    cleared_.wait_for(lock, std::chrono::duration<double>(fault.seconds),
                      [&] { return clears_ != fault.takenAtClear; });
}

size_t FaultTable::Size() const {
    std::lock_guard lock(mutex_);
    return faults_.size();
}

// The first match in order of adding wins, so a later fault for the same path waits until the
// earlier one is used up.
std::optional<Fault> FaultTable::Take(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!Matches(it->path, path)) continue;
        // Copied before the erase, which invalidates the iterator. With a count of 2, the first
        // call leaves 1 and the second removes the entry.
        Fault f = *it;
        f.takenAtClear = clears_;
        if (it->count > 0 && --it->count == 0) faults_.erase(it);
        return f;
    }
    return std::nullopt;
}

}  // namespace refserver
