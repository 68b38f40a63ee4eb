// The calling thread's stop flag. A caller that bounds the time of its work (the script runtime's
// CPU budget) points the thread's flag at an atomic it has another thread set, and the long loops
// of this folder's helpers (text searches, the regular-expression engine's callbacks) check it as
// they go: once it is set they give up early, answering "not found" or failing, and the caller
// must not use what they answered (it checks the flag itself, as it must anyway). Checking is one
// load, cheap enough for any loop.
//
// Thread safety: each thread has its own flag pointer; the flag it points to may be set by any
// thread.
#pragma once

#include <atomic>

namespace fnd {

// The flag the calling thread's helpers check (one that is never set, unless a caller has pointed
// it elsewhere).
extern thread_local constinit const std::atomic<bool>* gThreadStopFlag;

// True once the calling thread's work is asked to stop.
inline bool StopRequested() { return gThreadStopFlag->load(std::memory_order_relaxed); }

// Points the calling thread's flag at `flag` (null: the flag that is never set) and answers the
// one it replaces, so that scopes can nest.
const std::atomic<bool>* SetThreadStopFlag(const std::atomic<bool>* flag);

}  // namespace fnd
