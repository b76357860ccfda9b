// Runs the registered benchmarks and prints, after the usual table, the ratio of each
// measured case to its baseline from the same run ("name/arg" against "base/arg").
// Usage in a benchmark program's main: return lumora_bench::RunWithRatios(argc, argv,
// {{"BM_Ours", "BM_Baseline"}, ...});
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace lumora_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) seconds_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // Real time per iteration of a run by its full name, or 0 when it did not run.
  double Time(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }
  const std::map<std::string, double>& Times() const { return seconds_; }

 private:
  std::map<std::string, double> seconds_;
};

// pairs: (measured prefix, baseline prefix). For every run "measured/<args>" with a
// matching "baseline/<args>", prints "ratio measured/<args> : baseline = x".
inline int RunWithRatios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [measured, baseline] : pairs) {
    for (const auto& [name, t] : reporter.Times()) {
      if (name.rfind(measured + "/", 0) != 0) continue;
      std::string args = name.substr(measured.size());
      double base = reporter.Time(baseline + args);
      if (base > 0) std::printf("ratio %s : %s = %.2f\n", name.c_str(), (baseline + args).c_str(), t / base);
    }
  }
  benchmark::Shutdown();
  return 0;
}

// For benchmarks that time interleaved runs themselves, five runs of a fixed length each:
// the median of a list, and the seconds a run is meant to last, from
// --benchmark_min_time=X when given (the suite's quick runs), else `usual`.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double RunSeconds(int argc, char** argv, double usual) {
  const char* flag = "--benchmark_min_time=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) {
      const double seconds = std::strtod(argv[i] + std::strlen(flag), nullptr);
      if (seconds > 0) return seconds;
    }
  return usual;
}

// "median (runs: a, b, ...)" of the values, two decimals each.
inline std::string MedianOfRuns(const std::vector<double>& values) {
  std::string each;
  for (double v : values) {
    char one[32];
    std::snprintf(one, sizeof one, "%s%.2f", each.empty() ? "" : ", ", v);
    each += one;
  }
  char median[32];
  std::snprintf(median, sizeof median, "%.2f", Median(values));
  return std::string(median) + " (runs: " + each + ")";
}

}  // namespace lumora_bench
