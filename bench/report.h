// What the benchmarks that time their own repetitions print: the spread of a
// figure over repetitions, the machine's load beside it, and the process's
// CPU time for figures per event.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zor::bench {

// Smallest, middle and largest of one figure over the repetitions.
struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// "min/median/max" with two decimals.
inline std::string fmt(Spread s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f/%.2f/%.2f", s.min, s.median, s.max);
  return buf;
}

// The 1, 5 and 15 minute load averages, "?" when unknown.
inline std::string load_average() {
  double l[3] = {0, 0, 0};
  if (::getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

// User plus system CPU seconds in `u`.
inline double cpu_seconds(const rusage& u) {
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// User plus system CPU seconds of the whole process so far.
inline double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return cpu_seconds(u);
}

// The repetitions asked for by the first command-line argument, else
// `fallback`; at least one.
inline int repetitions(int argc, char** argv, int fallback) {
  const int n = argc > 1 ? std::atoi(argv[1]) : fallback;
  return n > 0 ? n : 1;
}

// Ours and the reference run alternately, each call returning a throughput:
// ours per repetition and ours ÷ reference per repetition.
struct Interleaved {
  std::vector<double> ours, ratios;
};

template <class Ours, class Reference>
Interleaved interleave(int reps, Ours&& ours, Reference&& reference) {
  Interleaved r;
  for (int i = 0; i < reps; ++i) {
    const double a = ours();
    const double b = reference();
    r.ours.push_back(a);
    r.ratios.push_back(a / b);
  }
  return r;
}

// The load, then "{what}: {min/median/max} {unit}/s" and
// "  ratio vs {reference}: {min/median/max}".
inline void print_interleaved(const char* what, const char* unit, const char* reference, const Interleaved& r) {
  std::printf("load average: %s\n", load_average().c_str());
  std::printf("%s: %s %s/s\n", what, fmt(spread(r.ours)).c_str(), unit);
  std::printf("  ratio vs %s: %s\n", reference, fmt(spread(r.ratios)).c_str());
}

}  // namespace zor::bench
