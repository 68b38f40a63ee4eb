// Default event parameters and the backfill of stored events.
#include "analytics/engine/core/default_event_parameters.h"

#include <map>
#include <utility>

#include "analytics/config/remote_config.h"
#include "analytics/engine/core/measurement_context.h"
#include "analytics/event_model/data_type_validator.h"
#include "analytics/event_model/event.h"
#include "analytics/event_model/event_util.h"
#include "analytics/event_model/name_tables.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/monitor_context.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/scheduler.h"
#include "analytics/foundation/value.h"
#include "analytics/proto/messages.h"
#include "analytics/storage/database.h"
#include "analytics/storage/database_records.h"

ZIVDefaultEventParameters::ZIVDefaultEventParameters(ZIVMeasurementContext& context)
    : context_(context) {}

// ---- Default event parameters.

fnd::Dictionary ZIVDefaultEventParameters::storedDefaultEventParameters() {
  // When nothing is persisted, this returns an empty dictionary, so callers need not tell "never
  // set" from "cleared".
  return context_.persistedConfig()->defaultEventParameters().value_or(fnd::Dictionary{});
}

fnd::Dictionary ZIVDefaultEventParameters::parametersWithAddedDefaultEventParameters(
    const fnd::Dictionary& parameters) {
  // The stored defaults form the base and the caller's entries overwrite them key by key, so the
  // event's own value wins. For example, defaults {a:1, b:2} with parameters {b:3} give {a:1,
  // b:3}.
  fnd::Dictionary result = storedDefaultEventParameters();
  if (result.empty()) return parameters;
  for (const auto& [key, value] : parameters) result.set(key, value);
  return result;
}

void ZIVDefaultEventParameters::setDefaultEventParameters(
    const std::optional<fnd::Dictionary>& parameters) {
  // The backfill decision is made inside the block, against the database as it stands when the
  // block runs on the worker queue. The parameters are captured by value.
  context_.schedule("ZIVMeasurement:2650", [this, parameters] {
    const bool backfill = shouldBackfillEvents();
    handleSetDefaultEventParametersOnWorkerQueue(parameters, backfill);
  });
}

void ZIVDefaultEventParameters::handleSetDefaultEventParametersOnWorkerQueue(
    const std::optional<fnd::Dictionary>& parameters, bool backfillEvents) {
  ZIVScheduler::checkOnBackgroundThreadWithMethodName(
      "handleSetDefaultEventParametersOnWorkerQueue:backfillEvents:");
  // With nullopt, the merge starts from an empty dictionary and the loop is skipped, so the empty
  // result is persisted and every default is cleared. Otherwise the new entries merge into the
  // stored defaults.
  fnd::Dictionary result = parameters ? storedDefaultEventParameters() : fnd::Dictionary{};
  if (parameters) {
    for (const auto& [key, value] : *parameters) {
      // A key that is not a string is only logged here. The name check below decides whether it is
      // kept.
      if (!key.isString()) {
        context_.log()->logWithLevel(ZIVLogLevel::kMonitoredWarning, 23212,
                                     "Invalid key in default event parameters. Parameter ignored.");
      }
      // Only null, number, bool and string values pass. Anything else is skipped, and an array
      // also reports error event 27.
      const bool plain = value.isNull() || value.isNumber() || value.isBool() || value.isString();
      if (!plain) {
        if (value.isArray()) ZIVLogErrorEventWithCode(27);
        context_.log()->logWithLevel(ZIVLogLevel::kMonitoredWarning, 23213,
                                     "Invalid key in default event parameters. Parameter ignored.");
        continue;
      }
      if (!ZIVDataTypeValidator::isValidPublicEventParameterName(key)) {
        context_.log()->logWithLevel(ZIVLogLevel::kMonitoredWarning, 23214,
                                     "Invalid default event parameter name. Name", key);
        continue;
      }
      // A null value removes that key from the merged defaults. This is how a single default is
      // cleared while the others are kept.
      if (value.isNull()) {
        result.erase(key);
        continue;
      }
      // A value that fails conversion or validation is dropped without any log entry.
      ZIVValuePtr typed = ZIVValue::valueFromObject(value);
      if (typed && ZIVDataTypeValidator::isValidPublicEventParameterValue(
                       fnd::Value(std::static_pointer_cast<fnd::Record>(typed)))) {
        result.set(key, value);
      }
    }
  }
  const int64_t maxParams = context_.settingsOrDefaults()->maxPublicEventParams();
  // Only a count above the limit is trimmed. With a limit of 25, 26 entries are trimmed, logged
  // and reported as error 26, while exactly 25 are left alone.
  if (static_cast<int64_t>(result.size()) > maxParams) {
    ZIVEventTrimEventParameters(&result, maxParams);
    ZIVLogErrorEventWithCode(26);
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredWarning, 23215,
                                 "Too many default event parameters set. Discarding beyond event "
                                 "parameter limit");
  }
  if (backfillEvents) {
    const double start = context_.initTimestamp();
    // Only events stamped at or after this launch's init timestamp receive the merged defaults,
    // written as public parameters.
    backfillEventsWithParameters(result, true, [start](const ZIVRawEventData& raw) {
      return raw.rawEvent() && raw.rawEvent()->timestamp() >= start;
    });
    context_.log()->logWithLevel(ZIVLogLevel::kDebug, 23272,
                                 "Updating default event parameters with backfill. Parameters",
                                 fnd::Value(result));
  } else {
    context_.log()->logWithLevel(ZIVLogLevel::kDebug, 23216,
                                 "Updating default event parameters. Parameters",
                                 fnd::Value(result));
  }
  // The defaults are persisted after the backfill. Later calls to storedDefaultEventParameters see
  // the new set.
  context_.persistedConfig()->setDefaultEventParameters(result);
}

bool ZIVDefaultEventParameters::shouldBackfillEvents() {
  std::shared_ptr<ZIVDatabase> db = context_.database();
  // This returns false when the database is missing, the fetch fails or no events are stored. It
  // returns true when no event of this launch has an origin starting with "app", for example when
  // only "auto" events are stored.
  if (!db) return false;
  auto events = db->allRawEventsWithError();
  if (!events || events->empty()) return false;
  const double start = context_.initTimestamp();
  for (const auto& raw : *events) {
    if (!raw || !raw->rawEvent()) continue;
    const ZIVEvent& event = *raw->rawEvent();
    // rfind with position 0 tests whether the origin begins with "app".
    if (event.timestamp() >= start && event.origin().rfind("app", 0) == 0) return false;
  }
  return true;
}

void ZIVDefaultEventParameters::backfillEventsWithParameters(const fnd::Dictionary& parameters,
                                                             bool isPublic,
                                                             const EventFilter& eventFilter) {
  // With empty parameters there is nothing to apply, so the database is not read.
  if (parameters.empty()) return;
  std::shared_ptr<ZIVDatabase> db = context_.database();
  if (!db) return;
  fnd::Error error;
  auto events = db->allRawEventsWithError(&error);
  if (!events) {
    context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23270,
                                 "Unable to backfill events with default event parameters. Fetch "
                                 "failed. Error",
                                 ZIVErrorContext(error));
    return;
  }
  int64_t failures = 0;
  fnd::Error lastError;
  for (const auto& raw : *events) {
    if (!raw || !raw->rawEvent()) continue;
    // A null filter selects every stored event.
    if (eventFilter && !eventFilter(*raw)) continue;
    raw->rawEvent()->applyParameters(parameters, isPublic);
    fnd::Error updateError;
    // A failed update does not stop the loop. Failures are counted and reported once, with the
    // last error.
    if (!db->updateRawEvent(*raw, &updateError)) {
      ++failures;
      lastError = updateError;
    }
  }
  if (failures > 0) {
    context_.log()->logWithLevel(
        ZIVLogLevel::kMonitoredError, 23271,
        "Unable to backfill some events with default event parameters. Update "
        "failed. Count, last error",
        fnd::Value(failures), ZIVErrorContext(lastError));
  }
}

double ZIVDefaultEventParameters::backfillStartTimestampForSessionID(
    const std::shared_ptr<ZIVValue>& sessionID) {
  if (std::shared_ptr<ZIVDatabase> db = context_.database()) {
    if (auto events = db->allRawEventsWithError()) {
      for (const auto& raw : *events) {
        // The first first-open event in fetch order supplies the start time.
        if (raw && raw->rawEvent() && raw->rawEvent()->name() == kZIVEventFirstOpen) {
          return raw->rawEvent()->timestamp();
        }
      }
    }
  }
  // Without a first-open event, the start is the session ID minus 15, so session ID 1000 gives
  // 985.0. A null session ID gives -15.
  return static_cast<double>((sessionID ? sessionID->int64Value() : 0) - 15);
}

void ZIVDefaultEventParameters::backfillSessionID(const std::shared_ptr<ZIVValue>& sessionID,
                                                  const std::shared_ptr<ZIVValue>& sessionNumber) {
  std::shared_ptr<ZIVDatabase> db = context_.database();
  // Nothing is backfilled unless the database, the session ID and the session number are all
  // present.
  if (!db || !sessionID || !sessionNumber) return;
  fnd::Dictionary parameters{
      {kZIVParameterSessionID, fnd::Value(std::static_pointer_cast<fnd::Record>(sessionID))},
      {kZIVParameterSessionNumber,
       fnd::Value(std::static_pointer_cast<fnd::Record>(sessionNumber))}};
  const double start = backfillStartTimestampForSessionID(sessionID);
  // Per metadata fingerprint: whether that metadata already carries a session ID.
  std::map<int64_t, bool> hasSessionID;
  backfillEventsWithParameters(parameters, false, [&](const ZIVRawEventData& raw) {
    // backfillEventsWithParameters skips entries without a raw event before calling this filter,
    // so rawEvent() is set here. Events older than the start are left alone.
    if (start > raw.rawEvent()->timestamp()) return false;
    auto known = hasSessionID.find(raw.metadataFingerprint());
    // Events sharing a metadata fingerprint reuse the cached answer, so each fingerprint's
    // metadata is normally fetched once.
    if (known != hasSessionID.end()) return !known->second;
    fnd::Error error;
    std::shared_ptr<APMPBMeasurementBundle> metadata =
        db->queryRawEventsMetadataWithFingerprint(raw.metadataFingerprint(), &error);
    if (!metadata) {
      context_.log()->logWithLevel(ZIVLogLevel::kMonitoredError, 23273,
                                   "Unable to backfill session ID. Fetch metadata failed. Error",
                                   ZIVErrorContext(error));
      // A failed metadata fetch is not cached, so the next event with the same fingerprint queries
      // again.
      return false;
    }
    bool found = false;
    if (auto properties = NANOGetArray(metadata.get(), APMPBMeasurementBundle::kUserAttributes,
                                       &APMPBUserAttribute::messageClass())) {
      for (const fnd::Value& item : *properties) {
        auto property = item.recordAs<NANOMessageBase>();
        if (property &&
            NANOGetString(property.get(), APMPBUserAttribute::kName) == kZIVUserPropertySessionID) {
          found = true;
          break;
        }
      }
    }
    hasSessionID[raw.metadataFingerprint()] = found;
    // An event gets the session parameters only when its metadata lacks the session ID user
    // property.
    return !found;
  });
}
