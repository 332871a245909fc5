#pragma once
// The CPU time of the calling thread so far, in seconds: what the benches set side by side when
// two pieces of work take turns on one thread.

#include <time.h>

namespace tamrel::bench {

inline double threadCPUSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace tamrel::bench
