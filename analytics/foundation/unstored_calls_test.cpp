#include "analytics/foundation/unstored_calls.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// The count is read at any moment (a second signal ends the process wherever the calls are): a
// call the facade hands to the engine is counted once throughout, and one the engine does not
// take leaves the count with the hand-over.
TEST(ZIVUnstoredCallsTest, AHandOverToTheEngineNeverCountsACallTwice) {
  ZIVUnstoredCalls calls;
  calls.acceptAtFacade(50);
  {
    ZIVUnstoredCalls::HandOver handOver(calls, 50);
    EXPECT_EQ(calls.total(), 50);
    calls.acceptAtEngine(50);
    EXPECT_EQ(calls.total(), 50);
    EXPECT_EQ(calls.atFacade(), 0);
    EXPECT_EQ(calls.atEngine(), 50);
  }
  EXPECT_EQ(calls.total(), 50);
  calls.leaveEngine(50);
  EXPECT_EQ(calls.total(), 0);

  // The engine takes one of two, and counts a call of its own beyond what it was handed; an
  // acceptance on another thread is not part of the hand-over.
  calls.acceptAtFacade(2);
  {
    ZIVUnstoredCalls::HandOver handOver(calls, 2);
    calls.acceptAtEngine(1);
    std::thread([&calls] { calls.acceptAtEngine(1); }).join();
    EXPECT_EQ(calls.total(), 3);
  }
  EXPECT_EQ(calls.total(), 2);  // The call not taken was dropped.
  EXPECT_EQ(calls.atFacade(), 0);
  EXPECT_EQ(calls.atEngine(), 2);
  {
    ZIVUnstoredCalls::HandOver handOver(calls, 0);
    calls.acceptAtEngine(1);  // The engine's own call: counted anew.
  }
  EXPECT_EQ(calls.total(), 3);

  // A hand-over of another count changes nothing here.
  ZIVUnstoredCalls other;
  other.acceptAtFacade(1);
  {
    ZIVUnstoredCalls::HandOver handOver(other, 1);
    calls.acceptAtEngine(1);
  }
  EXPECT_EQ(calls.total(), 4);
  EXPECT_EQ(other.total(), 0);
}

}  // namespace
