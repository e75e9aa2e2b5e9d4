/*
 * Turns the samples of each benchmark row into printed results. Rows are appended through Add or
 * Fail and stay in that order; statistics aren't stored with them but worked out from the samples
 * whenever Table or Json runs. Both renderers pass the median to the row's target for the verdict,
 * and both treat a set error as "not measured", whatever the samples say. Context added to a range
 * of rows reaches just the rows already in the report.
 */
#include "Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

namespace bench {

Target Target::AtLeast(double v, std::string text) {
    return {Kind::AtLeast, v, 0, std::move(text)};
}
Target Target::AtMost(double v, std::string text) {
    return {Kind::AtMost, v, 0, std::move(text)};
}
Target Target::Equal(double v, double tolerance, std::string text) {
    return {Kind::Equal, v, tolerance, std::move(text)};
}
Target Target::Report(std::string text) {
    return {Kind::ReportOnly, 0, 0, std::move(text)};
}

// An empty result means there is nothing to judge: Table prints "-" for it and Json writes null,
// so callers must tell it apart from false.
std::optional<bool> Target::Met(double median) const {
    switch (kind) {
        case Kind::AtLeast:
            return median >= value;
        case Kind::AtMost:
            return median <= value;
        case Kind::Equal:
            // The extra 1e-9 absorbs floating-point rounding, so a target with tolerance 0 still
            // accepts a median that is equal but for its last bits.
            return std::fabs(median - value) <= tolerance + 1e-9;
        case Kind::ReportOnly:
            break;
    }
    return std::nullopt;
}

namespace {

// Linear interpolation between closest ranks (the usual "type 7" quantile).
double Quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    // With four samples and q = 0.25 the position is 0.75, so the result lies three quarters of
    // the way from the first sample to the second. The input must already be sorted.
    double pos = q * static_cast<double>(sorted.size() - 1);
    auto lo = static_cast<size_t>(std::floor(pos));
    // Clamped because the last rank has no right neighbour: with a single sample, lo and hi are
    // both 0 and that sample is returned.
    size_t hi = std::min(lo + 1, sorted.size() - 1);
    return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - static_cast<double>(lo));
}

std::string Pad(const std::string& s, size_t width) {
    // Column widths count code points, so a "µ" does not shift the table.
    size_t len = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts each code point once,
    // at its lead byte.
    for (unsigned char c : s) len += (c & 0xC0) != 0x80;
    // Text wider than the column is kept whole, and the rest of that line moves right.
    return len >= width ? s : s + std::string(width - len, ' ');
}

const char* KindName(Target::Kind k) {
    switch (k) {
        case Target::Kind::AtLeast:
            return "at_least";
        case Target::Kind::AtMost:
            return "at_most";
        case Target::Kind::Equal:
            return "equal";
        case Target::Kind::ReportOnly:
            break;
    }
    return "report";
}

}  // namespace

// Takes the samples by value because it sorts them; the row keeps its own in the order they were
// measured. No samples give a summary of zeros.
Summary Summarise(std::vector<double> samples) {
    Summary s;
    if (samples.empty()) return s;
    std::sort(samples.begin(), samples.end());
    s.min = samples.front();
    s.max = samples.back();
    s.median = Quantile(samples, 0.5);
    s.q1 = Quantile(samples, 0.25);
    s.q3 = Quantile(samples, 0.75);
    return s;
}

std::string Fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

void Row::Context(std::string key, std::string value) {
    context.emplace_back(std::move(key), std::move(value));
}

// The returned reference points into the vector, so the next Add or Fail may invalidate it.
Row& Report::Add(Row row) {
    rows_.push_back(std::move(row));
    return rows_.back();
}

Row& Report::Fail(Row row, std::string reason) {
    row.error = std::move(reason);
    // Samples taken before the failure are dropped, so a half-measured row can't show a median.
    row.samples.clear();
    return Add(std::move(row));
}

void Report::Context(size_t from, const std::string& key, const std::string& value) {
    for (size_t i = from; i < rows_.size(); ++i) rows_[i].Context(key, value);
}

std::string Report::Table() const {
    const size_t wName = 22, wFigure = 34, wMedian = 10, wSpread = 19, wTarget = 14;
    std::ostringstream out;
    out << Pad("row", wName) << "  " << Pad("figure", wFigure) << "  " << Pad("median", wMedian)
        << "  " << Pad("spread (min..max)", wSpread) << "  " << Pad("target", wTarget) << "  met\n";
    out << std::string(wName, '-') << "  " << std::string(wFigure, '-') << "  "
        << std::string(wMedian, '-') << "  " << std::string(wSpread, '-') << "  "
        << std::string(wTarget, '-') << "  ----\n";
    for (const Row& r : rows_) {
        std::string figure = r.figure + (r.unit.empty() ? "" : " [" + r.unit + "]");
        out << Pad(r.name, wName) << "  " << Pad(figure, wFigure) << "  ";
        if (r.error) {
            out << Pad("-", wMedian) << "  " << Pad("-", wSpread) << "  "
                << Pad(r.target.text, wTarget) << "  n/m\n";
            out << "      not measured: " << *r.error << "\n";
        } else {
            // A row without an error is judged even when it has no samples; its median is then 0.
            Summary s = Summarise(r.samples);
            auto met = r.target.Met(s.median);
            std::string spread = Fixed(s.min, r.decimals) + ".." + Fixed(s.max, r.decimals);
            out << Pad(Fixed(s.median, r.decimals), wMedian) << "  " << Pad(spread, wSpread) << "  "
                << Pad(r.target.text, wTarget) << "  " << (met ? (*met ? "yes" : "NO") : "-")
                << "\n";
        }
        out << "      shell: " << r.shell << "\n";
        if (!r.reference.empty()) out << "      reference: " << r.reference << "\n";
        if (!r.context.empty()) {
            out << "      medians:";
            for (size_t i = 0; i < r.context.size(); ++i)
                out << (i ? ";" : "") << " " << r.context[i].first << " " << r.context[i].second;
            out << "\n";
        }
        if (!r.samples.empty())
            out << "      runs: " << r.samples.size() << ", IQR "
                << Fixed(Summarise(r.samples).q1, r.decimals) << ".."
                << Fixed(Summarise(r.samples).q3, r.decimals) << "\n";
        for (const auto& n : r.notes) out << "      note: " << n << "\n";
    }
    return out.str();
}

std::string Report::Json(const std::map<std::string, std::string>& run) const {
    nlohmann::ordered_json doc;
    doc["run"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : run) doc["run"][k] = v;
    doc["rows"] = nlohmann::ordered_json::array();
    for (const Row& r : rows_) {
        nlohmann::ordered_json j;
        j["id"] = r.id;
        j["name"] = r.name;
        j["shell"] = r.shell;
        j["reference"] = r.reference;
        j["figure"] = r.figure;
        j["unit"] = r.unit;
        j["target"] = {
            {"kind", KindName(r.target.kind)}, {"value", r.target.value}, {"text", r.target.text}};
        if (r.error) {
            j["error"] = *r.error;
            j["met"] = nullptr;
        } else {
            Summary s = Summarise(r.samples);
            j["median"] = s.median;
            j["min"] = s.min;
            j["max"] = s.max;
            j["q1"] = s.q1;
            j["q3"] = s.q3;
            j["samples"] = r.samples;
            auto met = r.target.Met(s.median);
            if (met)
                j["met"] = *met;
            else
                j["met"] = nullptr;
        }
        j["context"] = nlohmann::ordered_json::object();
        // A repeated key keeps its last value here, while Table prints each pair.
        for (const auto& [k, v] : r.context) j["context"][k] = v;
        j["notes"] = r.notes;
        doc["rows"].push_back(std::move(j));
    }
    return doc.dump(2) + "\n";
}

}  // namespace bench
