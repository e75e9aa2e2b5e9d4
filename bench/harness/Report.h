// The benchmark table: one row per figure, each measured several times in the
// same run. A figure is a ratio against a reference tool, a count, or (where the
// target itself is a time) a duration; the row keeps every sample so the median
// and the spread can be printed and compared between runs.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct Target {
    enum class Kind { AtLeast, AtMost, Equal, ReportOnly };
    Kind kind = Kind::ReportOnly;
    double value = 0;
    double tolerance = 0;  // Equal: |median - value| <= tolerance
    std::string text;      // as printed, e.g. ">= 0.90"

    static Target AtLeast(double v, std::string text);
    static Target AtMost(double v, std::string text);
    static Target Equal(double v, double tolerance, std::string text);
    static Target Report(std::string text = "report");
    // True/false against the median; nothing for ReportOnly.
    std::optional<bool> Met(double median) const;
};

struct Summary {
    double median = 0, min = 0, max = 0, q1 = 0, q3 = 0;
};
Summary Summarise(std::vector<double> samples);

struct Row {
    std::string id;         // stable key for comparing runs ("update.large")
    std::string name;       // as the table shows it ("update, large files")
    std::string shell;      // what the shell side does
    std::string reference;  // what it is compared with ("" when nothing)
    std::string figure;     // what the number is ("throughput shell / curl")
    std::string unit;       // "x", "frames", "ms", "us/call", "MiB"
    int decimals = 3;
    std::vector<double> samples;
    Target target;
    // Context figures (medians of the absolute measurements behind the row).
    std::vector<std::pair<std::string, std::string>> context;
    std::vector<std::string> notes;
    std::optional<std::string> error;  // the row could not be measured

    void Context(std::string key, std::string value);
    void Note(std::string text) { notes.push_back(std::move(text)); }
};

class Report {
public:
    Row& Add(Row row);
    // A row that could not be measured, with the reason.
    Row& Fail(Row row, std::string reason);
    const std::vector<Row>& rows() const { return rows_; }
    // Adds the context `key` `value` to every row from index `from` on.
    void Context(size_t from, const std::string& key, const std::string& value);

    std::string Table() const;
    std::string Json(const std::map<std::string, std::string>& run) const;

private:
    std::vector<Row> rows_;
};

std::string Fixed(double v, int decimals);

}  // namespace bench
