#pragma once
// The benchmark programs' side of the command-line convention of the project's programs
// (platform/command_line/command_line.hpp): the name their messages begin with, their work run so
// that a failure ends in one line and status 1, and the arguments of a program that takes none.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/command_line/command_line.hpp"

namespace tamrel::bench {

// The name a program's messages begin with: the file name it was started by.
inline std::string programName(const char* argv0) {
  return std::filesystem::path(argv0).filename().string();
}

// Runs a benchmark program's work: a failure, whether in its set-up or in a benchmark, ends it
// with one line naming the cause on standard error, "bench-NAME: cause", and status 1, never
// with an uncaught exception.
inline int guarded(const std::string& program, const std::function<int()>& body) {
  return cli::runProgram(program, {}, body);
}

// The arguments of a program that takes none of its own: Google Benchmark's flags
// ("--benchmark_..."), which scripts/bench.sh may hand every program, change nothing; anything
// else is a usage error, and --help asks for the usage (inside cli::runProgram).
inline void takeNoArguments(int argc, char** argv) {
  std::vector<std::string> own;
  for (int i = 1; i < argc; ++i) {
    if (!std::string_view(argv[i]).starts_with("--benchmark_")) own.emplace_back(argv[i]);
  }
  cli::CommandLine line(std::move(own));
  if (!line.done()) line.refuseNext();
}

}  // namespace tamrel::bench
