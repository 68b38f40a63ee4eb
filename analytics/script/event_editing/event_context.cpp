/*
 * Resets one event's editing state, and counts the bytes that scripts store in events against the
 * active memory account.
 */
#include "analytics/script/event_editing/event_context.h"

// The output starts as a copy of the input, and the created list, created size and stored bytes
// restart at zero.
void APMPEventContext::setInputEvent(const APMPEvent& event) {
  inputEvent_ = event;
  outputEvent_ = event;
  loggedEvents_.clear();
  createdSize_ = 0;
  releaseStoredBytes();
}

// The reservation comes first, so a failure leaves the count unchanged.
bool APMPEventContext::addStoredBytes(int64_t bytes, APMPError* error) {
  if (!APMPReserveMemory(bytes, error)) return false;
  storedBytes_ += bytes;
  storedTicket_.set(storedBytes_);
  return true;
}

// Parameters are normalised against the input event, not the edited one; the int64 timestamp
// becomes a double.
void APMPEventContext::logEventWithName(const std::string& name, int64_t timestamp,
                                        const fnd::Dictionary& parameters) {
  fnd::Dictionary normalized;
  for (const auto& [key, value] : parameters) {
    const std::string& parameterName = key.asString();
    normalized.set(key, APMPNormalizedParameter(
                            parameterName, inputEvent_.parameterForName(parameterName), value));
  }
  loggedEvents_.emplace_back(name, static_cast<double>(timestamp), std::move(normalized));
}
