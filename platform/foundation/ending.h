// Whether the process has begun to end on purpose: set by the first fnd::RunDrains()
// (flush_at_exit.h) of the process, before any drain runs, and never cleared. Work that would only
// start now (a new request to a server, say) is not started, so that the drains wait for what was
// already under way and nothing more.
//
// Thread safety: any thread.
#pragma once

namespace fnd {

bool EndingHasBegun();

}  // namespace fnd
