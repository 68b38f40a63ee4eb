// Rates that a benchmark program measures in one run, kept by name so that its main can print
// ratios to a raw baseline measured in the same run, in wall time and, where the program records
// it, in CPU time. With --benchmark_repetitions the median of the repetitions is used.
//
// PairedRatio() compares two variants of the same work in paired, interleaved rounds instead:
// each round times one variant right after the other (the order swapping every round), so that a
// disk sync or another program that slows the machine for a while slows both sides of a round.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// CPU time of the calling thread, in seconds: on a machine shared with other work, the figure
// that CPU-bound code can be compared by.
inline double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline std::map<std::string, std::vector<double>>& Rates() {
  static std::map<std::string, std::vector<double>> rates;
  return rates;
}

inline std::map<std::string, std::vector<double>>& CpuRates() {
  static std::map<std::string, std::vector<double>> rates;
  return rates;
}

// A rate in items per second of wall time.
inline void RecordRate(const std::string& name, double rate) {
  if (rate > 0) Rates()[name].push_back(rate);
}

// A rate in items per second of CPU time, kept beside the wall-time rate of the same name.
inline void RecordCpuRate(const std::string& name, double rate) {
  if (rate > 0) CpuRates()[name].push_back(rate);
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double MedianOf(const std::map<std::string, std::vector<double>>& rates,
                       const std::string& name) {
  auto it = rates.find(name);
  return it == rates.end() ? 0 : Median(it->second);
}

// The median of the rates recorded under `name`, or 0 when none was.
inline double MedianRate(const std::string& name) { return MedianOf(Rates(), name); }

// Prints "label: a / b = ratio (goal)" when both rates were measured, and the ratio of the CPU
// rates beside it when both sides recorded them.
inline void PrintRatio(const char* label, const std::string& numerator,
                       const std::string& denominator, const char* goal) {
  const double a = MedianRate(numerator);
  const double b = MedianRate(denominator);
  if (a <= 0 || b <= 0) return;
  const double cpuA = MedianOf(CpuRates(), numerator);
  const double cpuB = MedianOf(CpuRates(), denominator);
  if (cpuA > 0 && cpuB > 0) {
    std::printf("%-58s %12.0f / %12.0f = %5.2f  cpu %5.2f  (%s)\n", label, a, b, a / b, cpuA / cpuB,
                goal);
  } else {
    std::printf("%-58s %12.0f / %12.0f = %5.2f  (%s)\n", label, a, b, a / b, goal);
  }
}

// Seconds of wall and CPU time (of the calling thread) per item of one timed piece of work.
struct Timing {
  double wall = 0;
  double cpu = 0;
};

// Times `work`, which answers the number of items it did (0 when it failed).
inline std::optional<Timing> TimePerItem(const std::function<double()>& work) {
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = ThreadCpuSeconds();
  const double items = work();
  const double cpu = ThreadCpuSeconds() - cpuStart;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (items <= 0) return std::nullopt;
  return Timing{wall / items, cpu / items};
}

// The rounds' ratios of rate(a) / rate(b): time per item of b over that of a.
struct PairedResult {
  bool ok = false;
  double wallMedian = 0;
  double wallMin = 0;
  double wallMax = 0;
  double cpuMedian = 0;
};

// Runs `rounds` paired rounds of two variants (a, then b; b first in every other round). A side
// answers its timing, or nullopt when its work failed (which ends the comparison).
inline PairedResult PairedRatio(const std::function<std::optional<Timing>()>& a,
                                const std::function<std::optional<Timing>()>& b, int rounds) {
  std::vector<double> wall;
  std::vector<double> cpu;
  for (int round = 0; round < rounds; ++round) {
    std::optional<Timing> ta;
    std::optional<Timing> tb;
    if (round % 2 == 0) {
      ta = a();
      tb = b();
    } else {
      tb = b();
      ta = a();
    }
    if (!ta || !tb) return {};
    if (ta->wall > 0) wall.push_back(tb->wall / ta->wall);
    if (ta->cpu > 0 && tb->cpu > 0) cpu.push_back(tb->cpu / ta->cpu);
  }
  if (wall.empty()) return {};
  return {true, Median(wall), *std::min_element(wall.begin(), wall.end()),
          *std::max_element(wall.begin(), wall.end()), Median(cpu)};
}

// "label  wall median (min-max)  cpu median  (goal)".
inline void PrintPaired(const char* label, const PairedResult& result, const char* goal) {
  if (!result.ok) {
    std::printf("%-58s failed\n", label);
    return;
  }
  std::printf("%-58s wall %5.2f (%4.2f-%4.2f)  cpu %5.2f  (%s)\n", label, result.wallMedian,
              result.wallMin, result.wallMax, result.cpuMedian, goal);
}

}  // namespace bench
