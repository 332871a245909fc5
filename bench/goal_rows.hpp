#pragma once
// The project's performance goals, and the one line format in which every benchmark program
// prints its figure for each of them. scripts/bench.sh runs every program, picks these lines out
// of their output and ends with one table of all the rows, saying which rows printed no line.
//
// The format, one line per row, written to standard output (or the Google Benchmark reporter's
// stream, which is the same):
//
//   ROW <name>: <value><unit> (goal <op> <target><unit>) <met|not met>[; <note>]
//
//   <name>    one of the names in TAMREL_GOAL_ROWS below, byte for byte (no colon in it);
//   <value>   the measured figure, printed with printf's %.2f (a ratio "1.23x", a share "87%",
//             "9.4 MB", "150.0 MB/s": the number is followed directly by the row's unit);
//   <op>      "<=", ">=" or "<", the direction in which the figure meets the goal;
//   <note>    optional free text: the figures the ratio is made of, or the floor measured in the
//             same run where the goal cannot be met.
//
// For example:
//   ROW cached GET 1 KiB vs decoding alone: 1.84x (goal <= 2.00x) met; 3.1 us vs 1.7 us
//
// Print the lines with printGoalRow() (or SummaryReporter::row() in a Google Benchmark program)
// rather than by hand, so the format stays one.

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

// X(identifier, "row name", "program that prints it"). scripts/bench.sh reads this list (one row a
// line, in this form) to name the rows that no program printed.
#define TAMREL_GOAL_ROWS(X)                                                                         \
  X(kCachedGet1K, "cached GET 1 KiB vs decoding alone", "bench-api")                              \
  X(kCachedGet64K, "cached GET 64 KiB vs decoding alone", "bench-api")                            \
  X(kBroadcastFrameTestCard, "broadcast frame, test card vs JPEG encode alone", "bench-broadcast") \
  X(kBroadcastFrameTextured, "broadcast frame, textured vs JPEG encode alone", "bench-broadcast")  \
  X(kBroadcastMemory, "broadcast process own memory, largest screen", "bench-broadcast-memory")    \
  X(kPrivateRpcCpu, "private RPC client CPU per 1 KiB request vs its floor", "bench-rpc")          \
  X(kStandardRouteDecision, "standard-route decision, 100,000 vs 100 entries", "bench-standard-rules") \
  X(kUrlSessionRate, "URL session vs curl easy handles, small TLS GETs", "bench-net")               \
  X(kUrlSessionCpu, "URL session vs curl easy handles, CPU", "bench-net")                          \
  X(kSavedFile, "saved 32 MiB file vs HPKE open + SHA-256", "bench-private")                       \
  X(kTunnelEcho, "tunnel 64-byte echo vs two-process relay floor", "bench-tunnel-floor")           \
  X(kTunnelBulk, "tunnel bulk 64 MiB", "bench-tunnel-link")                                        \
  X(kChromiumCard, "Chromium drawing, one widget card", "bench-ui")                                \
  X(kKeptPicture, "palettes picture 1956 x 1908 compressed for keeping", "bench-ui")               \
  X(kEngineStandardGet, "standard-route GET vs plain HTTPS GET, wall", "bench-engine")

namespace tamrel::bench {

namespace rows {
#define TAMREL_GOAL_ROW_NAME(identifier, name, program) inline constexpr std::string_view identifier = name;
TAMREL_GOAL_ROWS(TAMREL_GOAL_ROW_NAME)
#undef TAMREL_GOAL_ROW_NAME
}  // namespace rows

// A goal: the figure must be at most, at least or below `target`, in `unit` ("x", "%", " MB").
struct Goal {
  enum Compare { AtMost, AtLeast, Below };
  Compare compare;
  double target;
  const char* unit = "x";

  bool met(double value) const {
    switch (compare) {
      case AtMost: return value <= target;
      case AtLeast: return value >= target;
      case Below: return value < target;
    }
    return false;
  }
  const char* op() const { return compare == AtMost ? "<=" : compare == AtLeast ? ">=" : "<"; }
};

inline Goal atMost(double target, const char* unit = "x") { return {Goal::AtMost, target, unit}; }
inline Goal atLeast(double target, const char* unit = "x") { return {Goal::AtLeast, target, unit}; }
inline Goal below(double target, const char* unit = "x") { return {Goal::Below, target, unit}; }

// The one-minute load average, which rows' notes give beside their figures.
inline double loadAverage() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// The ROW line of a row, without its line break.
inline std::string goalRow(std::string_view name, double value, const Goal& goal,
                           std::string_view note = {}) {
  char figures[160];
  std::snprintf(figures, sizeof figures, ": %.2f%s (goal %s %.2f%s) %s", value, goal.unit,
                goal.op(), goal.target, goal.unit, goal.met(value) ? "met" : "not met");
  std::string line = "ROW ";
  line.append(name).append(figures);
  if (!note.empty()) line.append("; ").append(note);
  return line;
}

// Prints the ROW line of a row to standard output, at once (a program that runs others keeps its
// lines in order with theirs).
inline void printGoalRow(std::string_view name, double value, const Goal& goal,
                         std::string_view note = {}) {
  std::printf("%s\n", goalRow(name, value, goal, note).c_str());
  std::fflush(stdout);
}

}  // namespace tamrel::bench
