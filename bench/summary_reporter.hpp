#pragma once
// The console table of Google Benchmark, followed by a summary that a benchmark program writes
// from the time per iteration of its runs (to set pairs of runs side by side against a goal).
// With --benchmark_repetitions the median of each run counts. Colours only on a terminal, so
// piped output stays plain text. A summary prints each of the project's goal rows it measures
// with row(), in the format that scripts/bench.sh collects (bench/goal_rows.hpp).

#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/command_line.hpp"
#include "bench/goal_rows.hpp"

namespace tamrel::bench {

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  using Summary = std::function<void(SummaryReporter&)>;

  explicit SummaryReporter(Summary summary)
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular), summary_(std::move(summary)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if ((run.run_type == Run::RT_Iteration || median) && !run.error_occurred) {
        const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
        const std::string name = nameOf(run);
        seconds_[name] = run.GetAdjustedRealTime() / unit;
        cpuSeconds_[name] = run.GetAdjustedCPUTime() / unit;
        for (const auto& [counterName, counter] : run.counters)
          counters_[name + "|" + counterName] = counter.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (!summary_) return;
    print("\nSummary\n");
    summary_(*this);
  }

  // Seconds per iteration of a run ("BM_Name/arg", without the "/repeats:N" of a benchmark that
  // sets its own repetitions), or 0 when it did not run.
  double seconds(const std::string& run) const {
    auto it = seconds_.find(run);
    return it == seconds_.end() ? 0.0 : it->second;
  }

  // CPU seconds per iteration of a run (of the thread that ran it), or 0 when it did not run.
  double cpuSeconds(const std::string& run) const {
    auto it = cpuSeconds_.find(run);
    return it == cpuSeconds_.end() ? 0.0 : it->second;
  }

  // A counter of a run as the table shows it (its median with repetitions), or 0.
  double counter(const std::string& run, const std::string& name) const {
    auto it = counters_.find(run + "|" + name);
    return it == counters_.end() ? 0.0 : it->second;
  }

  // printf to the reporter's own stream, so the summary follows the table in order.
  template <class... Values>
  void print(const char* format, Values... values) {
    char line[256];
    std::snprintf(line, sizeof line, format, values...);
    GetOutputStream() << line;
  }

  // The ROW line of one of the project's goal rows (format in bench/goal_rows.hpp).
  void row(std::string_view name, double value, const Goal& goal, std::string_view note = {}) {
    GetOutputStream() << goalRow(name, value, goal, note) << '\n' << std::flush;
  }

 private:
  static std::string nameOf(const Run& run) {
    std::string name = run.run_name.str();
    if (std::size_t at = name.find("/repeats:"); at != std::string::npos)
      name.erase(at, name.find('/', at + 1) - at);
    return name;
  }

  Summary summary_;
  std::map<std::string, double> seconds_;
  std::map<std::string, double> cpuSeconds_;
  std::map<std::string, double> counters_;
};

// Reads Google Benchmark's flags; false (after naming the flag) when one is not understood.
// --help prints the flags and ends the program with status 0.
inline bool initialize(int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  return !benchmark::ReportUnrecognizedArguments(argc, argv);
}

// Runs the benchmarks that the command line selects and then the summary (none when empty).
inline void runSummarized(SummaryReporter::Summary summary) {
  SummaryReporter reporter(std::move(summary));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

// The whole program: the flags first (a flag that is not understood exits 64 before any work),
// then `setup` (what the benchmarks need done before them, if anything), the benchmarks and the
// summary.
inline int runWithSummary(int argc, char** argv, SummaryReporter::Summary summary,
                          const std::function<void()>& setup = {}) {
  if (!initialize(argc, argv)) return cli::exitUsage;
  return guarded(programName(argv[0]), [&] {
    if (setup) setup();
    runSummarized(std::move(summary));
    return 0;
  });
}

}  // namespace tamrel::bench
