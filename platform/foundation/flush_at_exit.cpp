#include "platform/foundation/flush_at_exit.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/ending.h"

namespace fnd {
namespace {

struct Entry {
  std::weak_ptr<const void> owner;
  std::function<void()> flush;
};

struct Registry {
  std::mutex mu;
  std::vector<Entry> entries;  // Guarded by mu; in registration order.
};

// Never destroyed: the exit handler and late registrations may use it at any time.
Registry& SharedRegistry() {
  static Registry* registry = [] {
    auto* r = new Registry();
    std::atexit(RunFlushes);
    return r;
  }();
  return *registry;
}

struct DrainEntry {
  std::weak_ptr<const void> owner;
  std::string what;
  std::function<size_t(DrainDeadline)> drain;
};

struct DrainRegistry {
  std::mutex mu;
  std::vector<DrainEntry> entries;  // Guarded by mu; in registration order.
};

// Never destroyed, as the flush registry.
DrainRegistry& SharedDrains() {
  static DrainRegistry* registry = new DrainRegistry();
  return *registry;
}

// Set by the first RunDrains() of the process, never cleared.
std::atomic<bool> gEndingHasBegun{false};

}  // namespace

void FlushAtExit(std::weak_ptr<const void> owner, std::function<void()> flush) {
  Registry& registry = SharedRegistry();
  std::lock_guard<std::mutex> lock(registry.mu);
  // Drop the entries of destroyed owners, so that short-lived objects do not pile up.
  std::erase_if(registry.entries, [](const Entry& e) { return e.owner.expired(); });
  registry.entries.push_back({std::move(owner), std::move(flush)});
}

void RunFlushes() {
  Registry& registry = SharedRegistry();
  std::vector<Entry> entries;
  {
    std::lock_guard<std::mutex> lock(registry.mu);
    entries = registry.entries;
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto owner = it->owner.lock();
    if (!owner) continue;
    try {
      it->flush();
    } catch (...) {
      // An exception may not leave an exit handler (it would abort the process); the other
      // flushes still run.
    }
  }
}

}  // namespace fnd

namespace fnd {

void DrainAtExit(std::weak_ptr<const void> owner, std::string what,
                 std::function<size_t(DrainDeadline deadline)> drain) {
  if (!drain) return;
  DrainRegistry& registry = SharedDrains();
  std::lock_guard<std::mutex> lock(registry.mu);
  std::erase_if(registry.entries, [](const DrainEntry& e) { return e.owner.expired(); });
  registry.entries.push_back({std::move(owner), std::move(what), std::move(drain)});
}

bool EndingHasBegun() { return gEndingHasBegun.load(); }

std::vector<DrainLeft> RunDrains(double seconds) {
  // Before the first drain runs: what a drain waits for may not hand on new work that starts
  // after it looked.
  gEndingHasBegun.store(true);
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(std::isnan(seconds) ? 0 : std::clamp(seconds, 0.0, 1e6)));
  std::vector<DrainLeft> left;
  int emptyRounds = 0;
  for (;;) {
    std::vector<DrainEntry> entries;
    {
      std::lock_guard<std::mutex> lock(SharedDrains().mu);
      entries = SharedDrains().entries;
    }
    left.clear();
    for (const DrainEntry& entry : entries) {
      auto owner = entry.owner.lock();
      if (!owner) continue;
      size_t items = 0;
      try {
        items = entry.drain(deadline);
      } catch (...) {
        items = 1;  // A drain that throws has not shown that its work is done.
      }
      if (items > 0) left.push_back({entry.what, items});
    }
    // Two empty rounds in a row: work a later drain finished cannot have handed an earlier one
    // anything that is still waiting.
    if (left.empty() && ++emptyRounds == 2) return left;
    if (!left.empty()) emptyRounds = 0;
    if (std::chrono::steady_clock::now() >= deadline) return left;
    if (left.empty()) continue;
    // Something was still busy: give it a moment before the next round looks again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace fnd

namespace fnd {
namespace {

struct CountEntry {
  std::weak_ptr<const void> owner;
  std::string line;
  std::function<int64_t()> count;
};

struct CountRegistry {
  std::mutex mu;
  std::vector<CountEntry> entries;  // Guarded by mu.
};

// Never destroyed, as the flush registry.
CountRegistry& SharedCounts() {
  static CountRegistry* registry = new CountRegistry();
  return *registry;
}

// Writes all of `size` bytes, or gives up.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<size_t>(written);
  }
}

}  // namespace

void CountAtImmediateExit(std::weak_ptr<const void> owner, std::string line,
                          std::function<int64_t()> count) {
  if (!count) return;
  CountRegistry& registry = SharedCounts();
  std::lock_guard<std::mutex> lock(registry.mu);
  std::erase_if(registry.entries, [](const CountEntry& e) { return e.owner.expired(); });
  registry.entries.push_back({std::move(owner), std::move(line), std::move(count)});
}

void WriteImmediateExitCounts(int fd) {
  CountRegistry& registry = SharedCounts();
  // A registration holds the lock for a moment only; one that never lets go (a thread stopped
  // while it held it) costs the lines, not the end.
  bool locked = false;
  for (int attempt = 0; attempt < 1000 && !(locked = registry.mu.try_lock()); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!locked) return;
  for (const CountEntry& entry : registry.entries) {
    if (entry.owner.expired()) continue;
    const int64_t count = entry.count();
    if (count <= 0) continue;
    char digits[24];
    size_t start = sizeof(digits);
    digits[--start] = '\n';
    for (uint64_t n = static_cast<uint64_t>(count); n > 0 || start == sizeof(digits) - 1; n /= 10) {
      digits[--start] = static_cast<char>('0' + n % 10);
    }
    const size_t digitCount = sizeof(digits) - start;
    // One write for the whole line: other threads may still be logging to the same file, and a
    // line of theirs written between the text and its number would make the count unreadable.
    char whole[1024];
    if (entry.line.size() + digitCount <= sizeof(whole)) {
      std::memcpy(whole, entry.line.data(), entry.line.size());
      std::memcpy(whole + entry.line.size(), digits + start, digitCount);
      WriteAll(fd, whole, entry.line.size() + digitCount);
    } else {
      WriteAll(fd, entry.line.data(), entry.line.size());
      WriteAll(fd, digits + start, digitCount);
    }
  }
  registry.mu.unlock();
}

}  // namespace fnd
