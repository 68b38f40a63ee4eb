// The seeds of a randomized test of the real program: those its environment names, or the few
// every run of the suite takes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// `PREFIX_SEED=S` runs seed S alone; `PREFIX_SEEDS=N` runs N seeds from `PREFIX_SEED_BASE`
// (default 1000); without either, `fallback`. Read when the executable lists its tests, so they
// go to the executable itself: ctest runs the list it made when the executable was built.
inline std::vector<uint32_t> SeedsFromEnvironment(const std::string& prefix,
                                                  std::vector<uint32_t> fallback) {
  if (const char* one = std::getenv((prefix + "_SEED").c_str())) {
    return {static_cast<uint32_t>(std::strtoul(one, nullptr, 10))};
  }
  if (const char* count = std::getenv((prefix + "_SEEDS").c_str())) {
    const char* base = std::getenv((prefix + "_SEED_BASE").c_str());
    const uint32_t first = base ? static_cast<uint32_t>(std::strtoul(base, nullptr, 10)) : 1000;
    std::vector<uint32_t> seeds;
    for (uint32_t i = 0; i < std::strtoul(count, nullptr, 10); ++i) seeds.push_back(first + i);
    return seeds;
  }
  return fallback;
}

}  // namespace
