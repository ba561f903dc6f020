// Timings of one benchmark run: samples per operation, their median and 95th percentile, and the
// one table the suite prints.
//
// Thread rules: plain values, one thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace velmora::bench {

using Clock = std::chrono::steady_clock;

inline double milliseconds(Clock::duration span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

// Repeats an operation `runs` times, or fewer when the operation is slow: after three runs it
// stops once `max_seconds` have passed since the first.
class Budget {
 public:
  Budget(int runs, double max_seconds) : runs_(runs), max_seconds_(max_seconds) {}
  bool more() const {
    if (done_ >= runs_) return false;
    return done_ < 3 || std::chrono::duration<double>(Clock::now() - start_).count() < max_seconds_;
  }
  void count() { ++done_; }

 private:
  int runs_;
  double max_seconds_;
  int done_ = 0;
  Clock::time_point start_ = Clock::now();
};

// Median (mean of the two middle values for an even count) and nearest-rank 95th percentile.
struct Summary {
  double median = 0;
  double p95 = 0;
  std::size_t runs = 0;
};
Summary summarize(std::vector<double> samples);

struct Row {
  std::string size;
  std::string mode;
  std::string operation;
  std::vector<double> samples;  // milliseconds
};

// The table: one line per row (size, mode, operation, median ms, p95 ms, runs) in aligned
// columns, then the ratio lines and notes.
class Table {
 public:
  void add(Row row) { rows_.push_back(std::move(row)); }
  // "{size} {mode} {numerator} / {denominator}: {median ratio}x median, {p95 ratio}x p95", from
  // two rows already added.
  void ratio(const std::string& size, const std::string& mode, const std::string& numerator,
             const std::string& denominator);
  void note(std::string line) { notes_.push_back(std::move(line)); }
  std::string render() const;

 private:
  const Row* find(const std::string& size, const std::string& mode, const std::string& operation) const;
  std::vector<Row> rows_;
  std::vector<std::string> ratios_;
  std::vector<std::string> notes_;
};

}  // namespace velmora::bench
