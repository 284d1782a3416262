/*
 * Keeps counters and histograms by label values and prints them in the Prometheus text format. A
 * Registry owns families, a Family creates its series on first use through With(), and callers
 * update the returned object directly. Expose() copies each family's list of series, then reads
 * the values and runs the collectors last. The registry's lock guards the lists of families and
 * collectors, each family's own lock guards its series map, and histogram updates use atomics, so
 * recording does not wait for a scrape to finish printing.
 */
#include "pkg/metrics/registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace pkg::metrics {

// ---- text format ----

void AppendHelpAndType(std::string& out, std::string_view name, std::string_view help,
                       std::string_view type) {
  // In help text a backslash and a line break are escaped, since a raw line break would end the
  // comment line early. Quotes stay as they are, unlike in label values.
  out.append("# HELP ").append(name).push_back(' ');
  for (char c : help) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  out.append("\n# TYPE ").append(name).push_back(' ');
  out.append(type).push_back('\n');
}

void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
  } else if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
  } else {
    char buf[32];
    // Whole numbers below 1e15 go through int64_t and print without an exponent, so 3.0 gives "3".
    // Other values get the shortest text that reads back as the same double, such as "9.5". The
    // magnitude is checked before the cast, which would be undefined for a value outside the
    // int64_t range.
    auto r = (v == std::trunc(v) && std::fabs(v) < 1e15)
                 ? std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v))
                 : std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

void AppendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case '"': out.append("\\\""); break;
      case '\n': out.append("\\n"); break;
      default: out.push_back(c);
    }
  }
}

namespace {

// name{l1="v1",l2="v2"[,extra_name="extra_value"]} value
void AppendSample(std::string& out, std::string_view name, const std::vector<std::string>& labels,
                  const std::vector<std::string>& values, std::string_view extra_name,
                  std::string_view extra_value, double v) {
  out.append(name);
  // The braces are left out when there is neither a label nor an extra pair.
  if (!labels.empty() || !extra_name.empty()) {
    out.push_back('{');
    bool first = true;
    // values must be at least as long as labels; With() ensures this by refusing a wrong number of
    // values.
    for (size_t i = 0; i < labels.size(); ++i) {
      if (!first) out.push_back(',');
      first = false;
      out.append(labels[i]).append("=\"");
      AppendLabelValue(out, values[i]);
      out.push_back('"');
    }
    if (!extra_name.empty()) {
      if (!first) out.push_back(',');
      // The extra value is written without escaping, which suits its one use here: "le" with a
      // number or "+Inf".
      out.append(extra_name).append("=\"").append(extra_value).push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  AppendValue(out, v);
  out.push_back('\n');
}

// The series key of `values`, built in a per-thread buffer (no allocation
// once the buffer has grown).
std::string_view Key(std::span<const std::string_view> values) {
  // The returned view points into this buffer and is valid until the next call on the same thread,
  // so With() copies it when it stores a new series.
  thread_local std::string key;
  key.clear();
  for (std::string_view v : values) {
    key.append(v);
    // Ending each value with a byte that UTF-8 text does not contain keeps the boundaries
    // distinct: "ab","c" and "a","bc" get different keys.
    key.push_back('\xff');
  }
  return key;
}

}  // namespace

// ---- Histogram ----

Histogram::Histogram(std::shared_ptr<const std::vector<double>> upper_bounds)
    : bounds_(std::move(upper_bounds)),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds_->size() + 1)) {}

void Histogram::Observe(double v) {
  const auto& b = *bounds_;
  // Finds the first bound not below v, so a value equal to a bound belongs to that bucket. With
  // bounds 0.5, 1 and 2.5, the value 1 goes to slot 1 and 7 goes to slot 3, the extra one past the
  // last bound. The bounds must be in ascending order.
  size_t i = static_cast<size_t>(std::lower_bound(b.begin(), b.end(), v) - b.begin());
  // Each observation raises one slot; Snap() does the adding up, which keeps this path short.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Snap() const {
  Snapshot s;
  s.cumulative.resize(bounds_->size() + 1);
  // Slots 1, 0, 1, 1 become 1, 1, 2, 3. The count is taken from the same total, so it equals the
  // "+Inf" bucket even while other threads observe. The sum is loaded separately and may differ
  // from the count by observations still in progress.
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_->size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = total;
  }
  s.count = total;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

// ---- Family ----

template <class S>
Family<S>::Family(std::string name, std::string help, std::vector<std::string> labels,
                  std::function<std::unique_ptr<S>()> make)
    : name_(std::move(name)),
      help_(std::move(help)),
      labels_(std::move(labels)),
      make_(std::move(make)) {}

template <class S>
S* Family<S>::With(std::initializer_list<std::string_view> values) {
  return With(std::span<const std::string_view>(values.begin(), values.size()));
}

template <class S>
S* Family<S>::With(std::span<const std::string_view> values) {
  // Must come before the key is built: a wrong number of values would otherwise create a series
  // that does not fit the labels.
  if (values.size() != labels_.size()) return nullptr;
  std::string_view key = Key(values);
  {
    // Known series need just the shared lock, so threads that record to them do not block each
    // other here.
    std::shared_lock lock(mu_);
    auto it = series_.find(key);
    if (it != series_.end()) return it->second.second.get();
  }
  std::unique_lock lock(mu_);
  // Looks again because another thread may have added the series between the two locks; without
  // this, its object would be replaced while in use.
  auto it = series_.find(key);
  if (it != series_.end()) return it->second.second.get();
  // Bounds memory when label values vary without end, as a Host header can. Existing series have
  // already been returned above.
  if (series_.size() >= kMaxSeriesPerFamily) return nullptr;
  std::vector<std::string> copy(values.begin(), values.end());
  auto& entry = series_[std::string(key)];
  entry.first = std::move(copy);
  entry.second = make_();
  // The series is held by pointer, so its address stays the same when the map changes, and callers
  // may use it after the lock is released.
  return entry.second.get();
}

template <class S>
std::vector<std::pair<std::vector<std::string>, const S*>> Family<S>::Series() const {
  std::vector<std::pair<std::vector<std::string>, const S*>> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(series_.size());
    // Copies label values and pointers under the lock; the sort below runs without it, so new
    // series are held up as briefly as possible.
    for (const auto& [key, entry] : series_) out.emplace_back(entry.first, entry.second.get());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// The member templates are defined in this source file, so these instantiations provide them to
// other files for the two kinds in use.
template class Family<Counter>;
template class Family<Histogram>;

// ---- Registry ----

CounterVec* Registry::NewCounterVec(std::string name, std::string help,
                                    std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  // Families are held by unique_ptr, so the returned pointer survives growth of the vector and is
  // valid as long as the registry.
  counters_.push_back(std::make_unique<CounterVec>(std::move(name), std::move(help),
                                                   std::move(labels),
                                                   [] { return std::make_unique<Counter>(); }));
  return counters_.back().get();
}

HistogramVec* Registry::NewHistogramVec(std::string name, std::string help,
                                        std::vector<std::string> labels,
                                        std::span<const double> buckets) {
  // One copy of the bounds is shared by the series of the family, since the lambda hands the same
  // pointer to each new Histogram.
  auto bounds = std::make_shared<const std::vector<double>>(buckets.begin(), buckets.end());
  std::lock_guard lock(mu_);
  histograms_.push_back(
      std::make_unique<HistogramVec>(std::move(name), std::move(help), std::move(labels),
                                     [bounds] { return std::make_unique<Histogram>(bounds); }));
  return histograms_.back().get();
}

void Registry::AddCollector(std::function<void(std::string& out)> collect) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(collect));
}

std::string Registry::Expose() const {
  std::lock_guard lock(mu_);
  // Families sorted by name, whatever their kind.
  struct Entry {
    // The names are views into the families, which cannot go away while the registry's lock is
    // held.
    std::string_view name;
    const CounterVec* counter;
    const HistogramVec* histogram;
  };
  std::vector<Entry> families;
  for (const auto& c : counters_) families.push_back({c->name(), c.get(), nullptr});
  for (const auto& h : histograms_) families.push_back({h->name(), nullptr, h.get()});
  std::sort(families.begin(), families.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  std::string out;
  out.reserve(4096);
  for (const Entry& f : families) {
    if (f.counter) {
      auto series = f.counter->Series();
      // A family without series is left out completely, including its HELP and TYPE lines.
      if (series.empty()) continue;
      AppendHelpAndType(out, f.name, f.counter->help(), "counter");
      for (const auto& [values, c] : series) {
        AppendSample(out, f.name, f.counter->labels(), values, {}, {}, c->Value());
      }
      continue;
    }
    auto series = f.histogram->Series();
    if (series.empty()) continue;
    AppendHelpAndType(out, f.name, f.histogram->help(), "histogram");
    const std::string bucket = std::string(f.name) + "_bucket";
    const std::string sum = std::string(f.name) + "_sum";
    const std::string count = std::string(f.name) + "_count";
    const auto& labels = f.histogram->labels();
    for (const auto& [values, h] : series) {
      auto snap = h->Snap();
      const auto& bounds = h->upper_bounds();
      // Runs one step past the last bound to print the "+Inf" bucket, so three bounds give four
      // bucket lines, followed by the sum and the count.
      for (size_t i = 0; i <= bounds.size(); ++i) {
        std::string le;
        if (i == bounds.size()) {
          le = "+Inf";
        } else {
          AppendValue(le, bounds[i]);
        }
        AppendSample(out, bucket, labels, values, "le", le,
                     static_cast<double>(snap.cumulative[i]));
      }
      AppendSample(out, sum, labels, values, {}, {}, snap.sum);
      AppendSample(out, count, labels, values, {}, {}, static_cast<double>(snap.count));
    }
  }
  // Collectors append finished text after the sorted families, in the order they were added, while
  // the registry's lock is still held.
  for (const auto& collect : collectors_) collect(out);
  return out;
}

}  // namespace pkg::metrics
