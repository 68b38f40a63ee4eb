/*
 * Lets callers fail in one step with `return APMPESetError(error, code);`.
 */
#include "analytics/script/event_editing/editing_error.h"

bool APMPESetError(APMPError* error, int64_t code) {
  if (error) *error = fnd::Error(APMPEErrorDomain, code);
  return false;
}
