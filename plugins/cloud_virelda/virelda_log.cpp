/*
 * Routes plugin log lines to a replaceable sink, or to stderr with control characters escaped when
 * no sink is set. The sink is copied out under its mutex and called after the lock is released, so
 * a sink that itself calls FLTVireldaSetLogSink does not deadlock. Both the mutex and the sink are
 * heap-allocated once and never freed.
 */
#include "plugins/cloud_virelda/virelda_log.h"

#include <cstdio>

#include "platform/dispatch/annotated_mutex.h"
#include "platform/foundation/text.h"

namespace {

dispatch::Mutex& SinkMutex() {
  static dispatch::Mutex* mu = new dispatch::Mutex();
  return *mu;
}

std::function<void(const std::string&)>& Sink() {
  static auto* sink = new std::function<void(const std::string&)>();
  return *sink;
}

}  // namespace

void FLTVireldaLog(const std::string& line) {
  std::function<void(const std::string&)> sink;
  {
    dispatch::MutexLock lock(SinkMutex());
    sink = Sink();
  }
  if (sink) {
    sink(line);
  } else {
    std::fprintf(stderr, "%s\n", fnd::EscapeControlCharacters(line).c_str());
  }
}

void FLTVireldaSetLogSink(std::function<void(const std::string& line)> sink) {
  dispatch::MutexLock lock(SinkMutex());
  Sink() = std::move(sink);
}
