/*
 * Reduces lists of timing samples to a median and a 95th percentile and lays them out as a plain
 * text table. Rows are kept with their raw samples and summarized again for each ratio and each
 * render, so no summary can go stale. Ratio lines are turned into text when requested, so both
 * rows must be added before that call, while rendering only reads.
 */
#include "measurements.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velmora::bench {
namespace {

std::string fixed(double value, int decimals) {
  char out[64];
  std::snprintf(out, sizeof out, "%.*f", decimals, value);
  return out;
}

std::string pad(const std::string& text, std::size_t width, bool right) {
  // Column widths count bytes; every text in the table is ASCII.
  if (text.size() >= width) return text;
  const std::string fill(width - text.size(), ' ');
  return right ? fill + text : text + fill;
}

// Three significant figures are what the machine's noise allows.
std::string ms(double value) { return fixed(value, value < 10 ? 2 : value < 100 ? 1 : 0); }

}  // namespace

// Takes the samples by value because sorting reorders them. An empty list returns zeros with a run
// count of 0.
Summary summarize(std::vector<double> samples) {
  Summary out;
  out.runs = samples.size();
  if (samples.empty()) return out;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  out.median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  // Thirty samples give ceil(28.5) = 29, so index 28. Below twenty samples the rank equals n, and
  // p95 is simply the slowest run.
  const auto rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(n)));
  out.p95 = samples[std::max<std::size_t>(rank, 1) - 1];
  return out;
}

const Row* Table::find(const std::string& size, const std::string& mode, const std::string& operation) const {
  for (const Row& row : rows_) {
    if (row.size == size && row.mode == mode && row.operation == operation) return &row;
  }
  return nullptr;
}

// Adds nothing when either row is missing or has no samples, so a skipped operation leaves no
// broken line.
void Table::ratio(const std::string& size, const std::string& mode, const std::string& numerator,
                  const std::string& denominator) {
  const Row* top = find(size, mode, numerator);
  const Row* bottom = find(size, mode, denominator);
  if (top == nullptr || bottom == nullptr || top->samples.empty() || bottom->samples.empty()) return;
  const Summary a = summarize(top->samples);
  const Summary b = summarize(bottom->samples);
  // A zero denominator prints n/a instead of dividing by it.
  auto times = [](double x, double y) { return y > 0 ? fixed(x / y, 1) + "x" : std::string("n/a"); };
  ratios_.push_back(size + " " + mode + ": " + numerator + " / " + denominator + " = " + times(a.median, b.median) +
                    " median, " + times(a.p95, b.p95) + " p95");
}

std::string Table::render() const {
  const std::vector<std::string> header{"size", "mode", "operation", "median ms", "p95 ms", "runs"};
  std::vector<std::vector<std::string>> cells;
  for (const Row& row : rows_) {
    const Summary s = summarize(row.samples);
    cells.push_back({row.size, row.mode, row.operation, ms(s.median), ms(s.p95), std::to_string(s.runs)});
  }
  std::vector<std::size_t> width(header.size());
  for (std::size_t c = 0; c < header.size(); ++c) {
    width[c] = header[c].size();
    for (const auto& line : cells) width[c] = std::max(width[c], line[c].size());
  }
  auto line = [&](const std::vector<std::string>& values) {
    std::string out;
    for (std::size_t c = 0; c < values.size(); ++c) {
      if (c > 0) out += "  ";
      // The first three columns are text and align left; the numbers from index 3 on align right.
      out += pad(values[c], width[c], c >= 3);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::string out = line(header);
  std::vector<std::string> rule;
  for (std::size_t w : width) rule.emplace_back(w, '-');
  out += line(rule);
  std::string previous;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::string group = rows_[i].size + "/" + rows_[i].mode;
    // Only neighbouring rows are compared, so rows of one size and mode must be added together to
    // form one group.
    if (i > 0 && group != previous) out += "\n";
    previous = group;
    out += line(cells[i]);
  }
  if (!ratios_.empty()) out += "\n";
  for (const std::string& text : ratios_) out += text + "\n";
  if (!notes_.empty()) out += "\n";
  for (const std::string& text : notes_) out += text + "\n";
  return out;
}

}  // namespace velmora::bench
