// Names that a program chooses to share one bucket of the standard library's unkeyed string hash:
// every index of names and keys hashes them under the process's key instead, so that the names
// spread, and a step that binds, creates or declares thousands of them stays within its charge.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analytics/script/cpu_budget.h"
#include "analytics/script/event_editing/event_editing.h"
#include "analytics/script/runtime_limits.h"
#include "analytics/script/script_test_support.h"
#include "analytics/script/values/property_map.h"
#include "platform/foundation/text.h"

namespace {

using script_test::CpuOverAllowance;
using script_test::EventOutcome;
using script_test::HandleNamed;
using script_test::HostileProgram;
using script_test::Load;
using script_test::WireProgram;

// The unkeyed hash of a text of four UTF-16 units (one block of eight bytes) as the standard
// library computes it, and its inverse: the block whose hash is a given value. Every step of it
// is a bijection on 64-bit words (odd multipliers, and shifts by more than half the word).
constexpr uint64_t kMultiplier = 0xc6a4a7935bd1e995ULL;
constexpr uint64_t kSeed = 0xc70f6907ULL;
constexpr uint64_t ShiftMix(uint64_t v) { return v ^ (v >> 47); }  // Its own inverse.
constexpr uint64_t InverseOf(uint64_t odd) {
  uint64_t x = odd;  // Newton's iteration: each step doubles the bits that are right.
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}
constexpr uint64_t kInverse = InverseOf(kMultiplier);
static_assert(kMultiplier * kInverse == 1);
uint64_t BlockWithHash(uint64_t hash) {
  const uint64_t start = kSeed ^ (8 * kMultiplier);
  const uint64_t afterBlock = ShiftMix(ShiftMix(hash) * kInverse);
  const uint64_t mixed = (afterBlock * kInverse) ^ start;
  return ShiftMix(mixed * kInverse) * kInverse;
}

// `count` names of four units that all land in one bucket of every unkeyed hashed map whose bucket
// count divides `modulus`: their hashes are one value plus multiples of it. Units that the test
// notation or a text would treat specially (quotes, backslashes, commas, controls, surrogates,
// non-characters) are skipped. The names are UTF-8, as a program carries them.
std::vector<std::string> NamesInOneBucket(size_t count, uint64_t modulus) {
  std::vector<std::string> names;
  const uint64_t base = 12345 % modulus;
  for (uint64_t j = 0; names.size() < count; ++j) {
    EXPECT_LT(j, UINT64_MAX / modulus);
    const uint64_t block = BlockWithHash(base + j * modulus);
    std::u16string name;
    for (int unit = 0; unit < 4; ++unit) {
      const auto c = static_cast<char16_t>(block >> (16 * unit));
      const bool plain = c >= 0x20 && c != '"' && c != '\\' && c != ',' && c != 0x7f &&
                         (c < 0xd800 || c > 0xdfff) && c < 0xfdd0;
      if (!plain) break;
      name.push_back(c);
    }
    if (name.size() == 4) names.push_back(fnd::FromUTF16(name));
  }
  return names;
}

// The bucket counts that an unkeyed index passes through as the names are added one at a time
// (a map's index is made at 12 names and grows with them).
std::vector<size_t> GrowthBucketCounts(size_t names) {
  std::unordered_map<std::u16string, size_t> index;
  index.reserve(12);
  std::vector<size_t> counts{index.bucket_count()};
  for (size_t i = 0; i < names; ++i) {
    index.emplace(u"n" + fnd::ToUTF16(std::to_string(i)), i);
    if (index.bucket_count() != counts.back()) counts.push_back(index.bucket_count());
  }
  return counts;
}

// The largest counts of `counts` whose product, times `names`, fits a hash: names that collide
// at each of them collide at every size from the first of these on.
uint64_t ProductOfLastCounts(const std::vector<size_t>& counts, size_t names) {
  uint64_t product = 1;
  for (auto it = counts.rbegin(); it != counts.rend(); ++it) {
    if (product > UINT64_MAX / 4 / names / *it) break;
    product *= *it;
  }
  return product;
}

// The premise of each test: under the unkeyed hash, all the names share one bucket of a map of
// `buckets` buckets (the library's own bucket of each name).
void ExpectOneUnkeyedBucket(const std::vector<std::string>& names, size_t buckets) {
  std::unordered_map<std::u16string, size_t> unkeyed;
  unkeyed.rehash(buckets);
  ASSERT_EQ(unkeyed.bucket_count(), buckets);
  const size_t first = unkeyed.bucket(fnd::ToUTF16(names.front()));
  size_t shared = 0;
  for (const auto& name : names) shared += unkeyed.bucket(fnd::ToUTF16(name)) == first;
  ASSERT_EQ(shared, names.size());
}

std::string Joined(const std::vector<std::string>& names, const std::string& before,
                   const std::string& between, const std::string& after) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : between) + before + name + after;
  return out;
}

// 30,000 names that share one bucket of an unkeyed map made for them: under the process's key the
// index of a map made for them walks a handful of names in its longest bucket.
TEST(CollidingNamesTest, NamesSharingAnUnkeyedBucketSpreadUnderTheKey) {
  constexpr size_t kNames = 30000;
  std::unordered_map<std::u16string, size_t> unkeyed;
  unkeyed.reserve(kNames);
  const std::vector<std::string> names = NamesInOneBucket(kNames, unkeyed.bucket_count());
  ExpectOneUnkeyedBucket(names, unkeyed.bucket_count());

  APMPPropertyMap::Index index;
  index.reserve(kNames);
  for (size_t i = 0; i < names.size(); ++i) index.emplace(fnd::ToUTF16(names[i]), i);
  ASSERT_EQ(index.size(), kNames);
  size_t longest = 0;
  for (size_t b = 0; b < index.bucket_count(); ++b)
    longest = std::max(longest, index.bucket_size(b));
  // Under a random key a bucket holds 16 or more of 30,000 names with a chance below 10^-8; the
  // unkeyed hash put all 30,000 in one.
  EXPECT_LT(longest, 16u);

  // The map that holds them finds each at its place.
  APMPPropertyMap map;
  std::vector<std::u16string> wide;
  for (const auto& name : names) wide.push_back(fnd::ToUTF16(name));
  map.setValues(wide, nullptr, 0);
  ASSERT_EQ(map.count(), kNames);
  for (size_t i = 0; i < kNames; i += 997)
    EXPECT_EQ(map.position(wide[i]), static_cast<ptrdiff_t>(i));
}

// The steps a served program takes with names that share one unkeyed bucket: each charged at
// least what it binds, creates or declares, repeating it ends with the limit's error within the
// backstop and one clock check, and the next event runs normally.
TEST(CollidingNamesTest, StepsOverNamesSharingAnUnkeyedBucketStayWithinTheirCharge) {
  // A function of 30,000 parameters, one text split at load into their names: each call binds
  // them all into a scope indexed at that size.
  constexpr size_t kParameters = 30000;
  std::unordered_map<std::u16string, size_t> made;
  made.reserve(kParameters);
  const std::vector<std::string> parameters = NamesInOneBucket(kParameters, made.bucket_count());
  ExpectOneUnkeyedBucket(parameters, made.bucket_count());

  // A map of 8,192 keys made by one command, its index grown key by key: the keys share a bucket
  // at each of the last sizes it grows through.
  constexpr size_t kKeys = 8192;
  const std::vector<size_t> growth = GrowthBucketCounts(kKeys);
  const std::vector<std::string> keys = NamesInOneBucket(kKeys, ProductOfLastCounts(growth, kKeys));
  ExpectOneUnkeyedBucket(keys, growth.back());

  struct Case {
    const char* what;
    std::string setup;
    std::string step;
    int32_t leastCharge;
  };
  const Case cases[] = {
      {"call of a function of 30,000 parameters that share a bucket",
       "(Var \"pl\") (Assign \"pl\" \"" + Joined(parameters, "", ",", "") +
           "\") (Var \"g\") (Assign \"g\" (Fn \"g\" (Apply (Get \"pl\") \"split\" (CreateArray "
           "\",\")) (Return 1)))",
       "(@g)", static_cast<int32_t>(kParameters * APMPInstructionsPerParameterBound)},
      {"object of 8,192 keys that share a bucket", "",
       "(CreateObject " + Joined(keys, "\"", " ", "\" 1") + ")", static_cast<int32_t>(2 * kKeys)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A run over the CPU allowance is made again (script_test::ExpectWithinCpuAllowance()).
    script_test::ExpectWithinCpuAllowance([&] {
      auto editing = Load(HostileProgram(c.setup, c.step));

      EventOutcome once = HandleNamed(*editing, "once");
      EXPECT_EQ(once.error, "");
      EXPECT_GE(once.instructions, c.leastCharge);
      std::string over = CpuOverAllowance("one step", once.cpuNanos);

      EventOutcome hostile = HandleNamed(*editing, "hostile");
      EXPECT_EQ(hostile.error, "runtime 18");
      EXPECT_EQ(hostile.name, "hostile");
      over += CpuOverAllowance("the step repeated", hostile.cpuNanos);

      EventOutcome next = HandleNamed(*editing, "next");
      EXPECT_EQ(next.error, "");
      EXPECT_EQ(next.name, "normal");
      return over;
    });
  }
}

// A program that declares 8,192 globals sharing a bucket of the unkeyed index at each of its last
// sizes loads within the budget of a load, and its names are all there.
TEST(CollidingNamesTest, ALoadOfNamesSharingAnUnkeyedBucketEndsWithinItsBudget) {
  constexpr size_t kGlobals = 8192;
  const std::vector<size_t> growth = GrowthBucketCounts(kGlobals);
  const std::vector<std::string> globals =
      NamesInOneBucket(kGlobals, ProductOfLastCounts(growth, kGlobals));
  ExpectOneUnkeyedBucket(globals, growth.back());

  auto wire = WireProgram(Joined(globals, "(Var \"", " ", "\")") +
                          " (Var \"last\") (Assign \"last\" (Get \"" + globals.back() + "\"))");
  ASSERT_TRUE(wire);
  // A run over the CPU allowance is made again (script_test::ExpectWithinCpuAllowance()).
  script_test::ExpectWithinCpuAllowance([&] {
    auto editing = std::make_unique<APMPEventEditing>();
    fnd::Error error;
    const int64_t started = APMPThreadCpuNanos();
    EXPECT_TRUE(editing->loadProgram(*wire, &error)) << error.description();
    const int64_t loaded = APMPThreadCpuNanos() - started;
    EXPECT_GE(editing->runtime().getInstructionCount(), static_cast<int32_t>(kGlobals));
    return CpuOverAllowance("the load", loaded);
  });
}

}  // namespace
