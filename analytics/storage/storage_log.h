// Logging of the storage and value classes through the engine's shared monitor.
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "analytics/foundation/log_level.h"
#include "platform/foundation/value.h"

// Logs one line through the engine's monitor with up to three context values.
void ZIVStorageLog(ZIVLogLevel level, int64_t code, const std::string& message,
                   const fnd::Array& contexts);
