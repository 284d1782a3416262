// A small Prometheus registry: counter and histogram families with labels,
// extra collectors (process series), and the text exposition format 0.0.4.
//
// Series are created on first use and live as long as the registry; updates
// are lock-free atomics, creating a series takes a lock. A family keeps at
// most `kMaxSeriesPerFamily` series: label values come from requests, and
// past that bound new label combinations are no longer recorded (so that a
// client inventing Host headers or methods cannot grow memory without end).
// Everything here is safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pkg::metrics {

// The default histogram buckets of Prometheus clients (seconds).
inline constexpr double kDefBuckets[] = {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};

inline constexpr size_t kMaxSeriesPerFamily = 10000;

class Counter {
 public:
  void Inc() { Add(1); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  explicit Histogram(std::shared_ptr<const std::vector<double>> upper_bounds);
  void Observe(double v);
  // Cumulative counts per bucket (the last one is +Inf), sum and count.
  struct Snapshot {
    std::vector<uint64_t> cumulative;
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Snap() const;
  const std::vector<double>& upper_bounds() const { return *bounds_; }

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

// Shared part of the two family kinds: name, help, label names and the
// series by label values.
template <class S>
class Family {
 public:
  Family(std::string name, std::string help, std::vector<std::string> labels,
         std::function<std::unique_ptr<S>()> make);

  // The series of these label values (one per label name, in order); null
  // when the values do not fit the labels or the family is full.
  S* With(std::initializer_list<std::string_view> values);
  S* With(std::span<const std::string_view> values);

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& labels() const { return labels_; }
  // Label values (in label order) and series, sorted by label values.
  std::vector<std::pair<std::vector<std::string>, const S*>> Series() const;

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> labels_;
  std::function<std::unique_ptr<S>()> make_;
  mutable std::shared_mutex mu_;
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>()(k); }
  };
  // Key: label values joined by '\xff' (a byte that UTF-8 text never holds).
  std::unordered_map<std::string, std::pair<std::vector<std::string>, std::unique_ptr<S>>, KeyHash,
                     std::equal_to<>>
      series_;
};

using CounterVec = Family<Counter>;
using HistogramVec = Family<Histogram>;

class Registry {
 public:
  // The family lives as long as the registry. Names must be valid metric
  // names; they are not checked.
  CounterVec* NewCounterVec(std::string name, std::string help, std::vector<std::string> labels);
  HistogramVec* NewHistogramVec(std::string name, std::string help, std::vector<std::string> labels,
                                std::span<const double> buckets = kDefBuckets);
  // A collector appends complete families in the text format at each scrape.
  void AddCollector(std::function<void(std::string& out)> collect);

  // The text exposition of every family (sorted by name, series by label
  // values), then the collectors' output.
  std::string Expose() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<CounterVec>> counters_;
  std::vector<std::unique_ptr<HistogramVec>> histograms_;
  std::vector<std::function<void(std::string&)>> collectors_;
};

// Content type of the exposition.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Helpers of the text format, for collectors.
void AppendHelpAndType(std::string& out, std::string_view name, std::string_view help,
                       std::string_view type);
// A sample value: integers without fraction, "+Inf", "-Inf", "NaN", else the
// shortest text that reads back to the same double.
void AppendValue(std::string& out, double v);
// A label value with \\, \" and \n escaped.
void AppendLabelValue(std::string& out, std::string_view v);

}  // namespace pkg::metrics
