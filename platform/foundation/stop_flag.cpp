#include "platform/foundation/stop_flag.h"

namespace fnd {

namespace {
constinit const std::atomic<bool> kNeverSet{false};
}  // namespace

thread_local constinit const std::atomic<bool>* gThreadStopFlag = &kNeverSet;

const std::atomic<bool>* SetThreadStopFlag(const std::atomic<bool>* flag) {
  const std::atomic<bool>* previous = gThreadStopFlag;
  gThreadStopFlag = flag ? flag : &kNeverSet;
  return previous;
}

}  // namespace fnd
