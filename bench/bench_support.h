// What the benchmark programs share: a console reporter that keeps each benchmark's figures, so
// that main() can print them as ratios against an anchor measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Prints the runs as the console reporter does. A benchmark is known by the name of its runs
// ("BM_Crc32OfBuffer/64/real_time"); when it ran with repetitions its median stands for it.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // labelWidth: the column the ratio lines give their descriptions.
  explicit RatioReporter(int labelWidth = 50, OutputOptions options = OO_Defaults)
      : ConsoleReporter(options), labelWidth_(labelWidth) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    // The aggregates come after the single runs, so the median replaces them.
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      Figures& figures = figures_[run.run_name.str()];
      figures.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      const auto speed = run.counters.find("bytes_per_second");
      figures.bytesPerSecond =
          speed != run.counters.end() ? std::optional<double>(speed->second.value) : std::nullopt;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The bytes per second the benchmark reported, if it ran and reported them.
  std::optional<double> BytesPerSecond(const std::string& name) const {
    const auto found = figures_.find(name);
    return found != figures_.end() ? found->second.bytesPerSecond : std::nullopt;
  }

  // The real time of one iteration in seconds, if the benchmark ran.
  std::optional<double> Seconds(const std::string& name) const {
    const auto found = figures_.find(name);
    return found != figures_.end() ? std::optional<double>(found->second.seconds) : std::nullopt;
  }

  // One line with the ratio of subject's speed to anchor's and whether it meets the target;
  // nothing when either has no speed.
  void PrintRatio(std::string_view what, const std::string& subject, const std::string& anchor, double target) const {
    const std::optional<double> s = BytesPerSecond(subject);
    const std::optional<double> a = BytesPerSecond(anchor);
    if (!s || !a || *a <= 0) return;
    const double ratio = *s / *a;
    std::printf("%-*.*s %6.2fx  (target >= %.1fx: %s)\n", labelWidth_, static_cast<int>(what.size()), what.data(),
                ratio, target, ratio >= target ? "met" : "NOT met");
  }

 private:
  struct Figures {
    double seconds = 0;
    std::optional<double> bytesPerSecond;
  };

  int labelWidth_;
  std::map<std::string, Figures> figures_;
};
