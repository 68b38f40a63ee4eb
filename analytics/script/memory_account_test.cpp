// The memory account against the heap: what a program keeps must be charged at about what it
// really holds, so that the caps on what an event makes and a runtime keeps bound the process.

#include "analytics/script/memory_account.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

#include "analytics/script/runtime.h"
#include "analytics/script/script_test_support.h"

namespace {

// Bytes the process has taken from malloc, mapped blocks included.
int64_t HeapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// `count` times: k = k + 1, then `keep`, where `keep` stores something made from k.
std::string Repeat(int count, const std::string& keep) {
  return "(Var \"k\") (Assign \"k\" 0) (While (LessThan (Get \"k\") " + std::to_string(count) +
         ") (Assign \"k\" (Add (Get \"k\") 1)) false (Quote " + keep + "))";
}

std::string Push(const std::string& value) {
  return "(Apply (Get \"a\") \"push\" (CreateArray " + value + "))";
}

TEST(MemoryAccountTest, ChargesWhatKeptValuesReallyHold) {
  struct Case {
    const char* what;
    std::string setup;
    std::string keep;
  };
  const std::string kArray = "(Var \"a\") (Assign \"a\" (CreateArray))";
  const Case cases[] = {
      {"numbers", kArray, Push("(Multiply (Get \"k\") 1.1)")},
      {"small whole numbers", kArray, Push("1")},
      {"short texts", kArray, Push("(Add \"item\" (Get \"k\"))")},
      {"texts of 40 units", kArray,
       Push("(Add \"0123456789012345678901234567890123\" (Get \"k\"))")},
      {"texts of 200 units",
       "(Var \"s\") (Assign \"s\" \"" + std::string(195, 'x') + "\") " + kArray,
       Push("(Add (Get \"s\") (Get \"k\"))")},
      {"one-entry maps", kArray, Push("(CreateObject \"p\" (Get \"k\"))")},
      {"six-entry maps", kArray,
       Push("(CreateObject \"p\" (Get \"k\") \"q\" 1 \"r\" 2 \"s\" 3 \"t\" 4 \"u\" 5)")},
      {"one-element arrays", kArray, Push("(CreateArray (Get \"k\"))")},
      {"empty arrays", kArray, Push("(CreateArray)")},
      {"functions", kArray, Push("(Fn \"f\" (CreateArray \"x\") (Return (Get \"x\")))")},
      {"map entries", "(Var \"m\") (Assign \"m\" (CreateObject))",
       "(SetProperty (Get \"m\") (Add \"key\" (Get \"k\")) (Get \"k\"))"},
  };
  constexpr int kCount = 20000;
  // Each program must run to its end (the heaviest use about 15 budgets of the plain loop): the CPU
  // backstop, which a busy machine can bring sooner, is widened out of the way.
  const APMPCpuBackstopWidening widened(script_test::kWidenedBackstop);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    APMPRuntime runtime;
    // A first round fills the thread's pools with what the loop itself drops.
    ASSERT_NE(script_test::Run(runtime, c.setup + " " + Repeat(kCount / 4, c.keep)).substr(0, 5),
              "error");
    runtime.resetInstructionCount();
    ASSERT_NE(script_test::Run(runtime, c.setup).substr(0, 5), "error");
    const int64_t heapBefore = HeapBytes();
    const int64_t chargedBefore = runtime.memoryAccount()->liveBytes();
    runtime.resetInstructionCount();
    const std::string outcome = script_test::Run(runtime, Repeat(kCount, c.keep));
    ASSERT_NE(outcome.substr(0, 5), "error") << outcome;
    const double heap = static_cast<double>(HeapBytes() - heapBefore);
    const double charged =
        static_cast<double>(runtime.memoryAccount()->liveBytes() - chargedBefore);
    std::printf("%-22s heap %7.1f charged %7.1f bytes each: heap/charged %.2f\n", c.what,
                heap / kCount, charged / kCount, heap / charged);
    EXPECT_LE(heap, 1.5 * charged);
  }
}

}  // namespace
