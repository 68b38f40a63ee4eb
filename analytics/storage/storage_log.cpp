/*
 * Forwards storage log lines, with their code and context values, to the engine's shared monitor.
 */
#include "analytics/storage/storage_log.h"

#include "analytics/foundation/monitor.h"

void ZIVStorageLog(ZIVLogLevel level, int64_t code, const std::string& message,
                   const fnd::Array& contexts) {
  ZIVMonitor::sharedMonitor()->logWithLevel(level, code, message, contexts);
}
