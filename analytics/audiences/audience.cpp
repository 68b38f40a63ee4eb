/*
 * Turns audience definitions into stored event and user property filter rows, evaluates those
 * filters as events and property changes arrive, and prepares the stored per-audience results for
 * bundling. Each result is encoded result data holding two bit-word lists (filters evaluated,
 * filters true) plus dynamic and sequence timestamp lists. updateAudiences validates the
 * definitions, prunes results of audiences no longer defined when there are too many, then
 * replaces both filter tables. The evaluation methods fetch the filters for one name, chain
 * per-audience updates through PassResults and write every changed row in one call at the end.
 * Bundling reads every row, deletes rows outside the written bounds or that do not fit the room,
 * builds one leaf per evaluated audience and stores each sent current result as the new previous
 * result.
 */
#include "analytics/audiences/audience.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "analytics/audiences/audience_messages.h"
#include "analytics/audiences/filter_evaluation.h"
#include "analytics/event_model/log_formatting.h"
#include "analytics/event_model/name_tables.h"
#include "analytics/foundation/monitor.h"
#include "analytics/foundation/monitor_context.h"
#include "analytics/proto/message_base.h"
#include "analytics/storage/database.h"

namespace {

// Every log in this file goes through this shared monitor.
ZIVMonitor& Monitor() { return *ZIVMonitor::sharedMonitor(); }

// A database call failed only when it also reported an error.
bool Failed(const fnd::Error& error) { return error.code() != 0 || !error.domain().empty(); }

// Returns the string that `table` maps `name` to. It returns nullopt when there is no entry or the
// entry is not a string, and callers then keep the name as given.
std::optional<std::string> Renamed(const fnd::Dictionary& table, const std::string& name) {
  const fnd::Value* renamed = table.find(fnd::Value(name));
  if (!renamed || !renamed->isString()) return std::nullopt;
  return renamed->asString();
}

// The stored row of an audience's event filter, its event and parameter names made internal
// (the filter's bytes carry the internal names too).
ZIVEventFilter StoredEventFilter(int32_t audienceID, APMPBEventFilter& filter) {
  // A filter without an event name reads as the empty string and is looked up like any other name.
  std::string eventName = NANOGetString(&filter, APMPBEventFilter::kEventName).value_or("");
  if (auto internal = Renamed(ZIVInternalEventNames(), eventName)) {
    eventName = *internal;
    // The filter message itself is rewritten so that its encoded bytes, stored in `data` below,
    // carry the same name as `eventName`.
    NANOSetString(&filter, APMPBEventFilter::kEventName, fnd::Value(eventName));
  }
  // Parameter filters come back as separate messages. A rename reaches the event filter only when
  // the list is set back below.
  auto parameterFilters =
      ZIVAudienceMessagesOfField<APMPBFilter>(&filter, APMPBEventFilter::kParameterFilters);
  bool renamedParameter = false;
  for (const auto& parameterFilter : parameterFilters) {
    std::string name =
        NANOGetString(parameterFilter.get(), APMPBFilter::kParameterName).value_or("");
    if (auto internal = Renamed(ZIVInternalParameterNames(), name)) {
      NANOSetString(parameterFilter.get(), APMPBFilter::kParameterName, fnd::Value(*internal));
      renamedParameter = true;
    }
  }
  // The field is set again only when some parameter name changed.
  if (renamedParameter) {
    ZIVAudienceSetMessagesOfField(&filter, APMPBEventFilter::kParameterFilters, parameterFilters);
  }
  ZIVEventFilter stored;
  stored.audienceID = audienceID;
  stored.filterID = NANOGetInt32(&filter, APMPBEventFilter::kFilterId);
  stored.eventName = eventName;
  // An encoding failure stores empty bytes rather than failing the update.
  stored.data = filter.protoBuffer().value_or(fnd::Data());
  // The flag constants differ between event and property filter messages, so the matching step in
  // StoredPropertyFilter reads other constants.
  stored.sessionScoped = NANOGetBool(&filter, APMPBEventFilter::kTag8Flag);
  stored.dynamic = NANOGetBool(&filter, APMPBEventFilter::kTag6Flag);
  stored.sequence = NANOGetBool(&filter, APMPBEventFilter::kTag7Flag);
  return stored;
}

// The stored row of an audience's user property filter, its property name made internal.
ZIVPropertyFilter StoredPropertyFilter(int32_t audienceID, APMPBPropertyFilter& filter) {
  // A missing property name reads as the empty string and keeps that name unless the table maps
  // it.
  std::string propertyName =
      NANOGetString(&filter, APMPBPropertyFilter::kPropertyName).value_or("");
  if (auto internal = Renamed(ZIVInternalUserPropertyNames(), propertyName)) {
    propertyName = *internal;
    // As with event names, the message is rewritten so the stored bytes carry the internal name.
    NANOSetString(&filter, APMPBPropertyFilter::kPropertyName, fnd::Value(propertyName));
  }
  ZIVPropertyFilter stored;
  stored.audienceID = audienceID;
  stored.filterID = NANOGetInt32(&filter, APMPBPropertyFilter::kFilterId);
  stored.propertyName = propertyName;
  stored.data = filter.protoBuffer().value_or(fnd::Data());
  stored.sessionScoped = NANOGetBool(&filter, APMPBPropertyFilter::kTag6Flag);
  stored.dynamic = NANOGetBool(&filter, APMPBPropertyFilter::kTag4Flag);
  stored.sequence = NANOGetBool(&filter, APMPBPropertyFilter::kTag5Flag);
  return stored;
}

// The bit words of one result. A filter counts as true only when its bit is set in both `status`
// (evaluated) and `results` (true), as isFilterResult checks.
struct ResultWords {
  std::vector<uint64_t> status;
  std::vector<uint64_t> results;
};

// Reads both bit lists of one decoded result in the order status, results.
ResultWords WordsOf(const APMPBResultData* data) {
  return {ZIVAudienceWordsOfField(data, APMPBResultData::kTag1Bits),
          ZIVAudienceWordsOfField(data, APMPBResultData::kTag2Bits)};
}

// Empty bytes give null without decoding. Otherwise the result is whatever the buffer decode
// returns.
std::shared_ptr<APMPBResultData> DecodedResults(const fnd::Data& data) {
  if (data.empty()) return nullptr;
  return APMPBResultData::initWithBuffer(data);
}

// What the evaluation can write into one stored result: filter IDs are those a served audience
// may hold (below ZIVDatabaseFilterIDLimit), so each list of bits has at most this many words and
// each list of times at most one item per filter; a sequence filter keeps the last time of the
// previous pass and at most one more for each event of a pass (one pass reads at most
// ZIVDatabaseRawEventsSelectLimit rows).
constexpr size_t kMaxFilters = static_cast<size_t>(ZIVDatabaseFilterIDLimit);
// The field of a bundle that carries the audience results.
constexpr uint32_t kAudienceResultsTag = 29;
// Rounds up to whole 64-bit words; for example, a limit of 100 filters gives (100 + 63) / 64 = 2
// words.
constexpr size_t kMaxResultWords = (kMaxFilters + 63) / 64;
// One extra time for the last time kept from the previous pass.
constexpr size_t kMaxSequenceTimes = 1 + static_cast<size_t>(ZIVDatabaseRawEventsSelectLimit);
// The most bytes such a result encodes to, counting every number at its widest (a tag, a length
// or a varint of 10 bytes, each item and list with its own tag and length).
constexpr size_t kWidest = 11;
// Two bit lists, each with its own tag and length and up to kMaxResultWords varints; then per
// filter a dynamic item at three widest numbers; then per filter a sequence item at two widest
// numbers plus one per time.
constexpr size_t kMaxResultBytes = 2 * (kWidest + kMaxResultWords * kWidest) +
                                   kMaxFilters * (kWidest + 2 * kWidest) +
                                   kMaxFilters * (2 * kWidest + kMaxSequenceTimes * kWidest);

// Negative IDs and IDs at or past the limit are refused.
bool IsServedFilterID(int32_t filterID) {
  return filterID >= 0 && static_cast<size_t>(filterID) < kMaxFilters;
}

// Stored result bytes as bundling reads them. Bytes in the encoder's own form (all that the
// evaluation writes) are decoded without the times of their sequence filters, the bulk of a large
// result: those stay as their field elements, read where needed without building a record each.
struct ReadResults {
  // Null: the bytes are empty or do not decode.
  std::shared_ptr<APMPBResultData> data;
  // When set, `data` holds no sequence filters: these are its sequence_timestamps elements, and
  // the stored bytes are what `data` with them encodes to.
  std::optional<fnd::Data> sequences;

  // The encoding of the results; `stored` when they were read in the encoder's form.
  fnd::Data encoded(const fnd::Data& stored) const {
    // Results that did not decode encode to empty bytes.
    if (!data) return fnd::Data();
    // In the kept form the stored bytes are already the encoding, so they are returned without
    // being built again.
    if (sequences) return stored;
    // A fully decoded result is encoded again; an encoding failure gives empty bytes.
    return data->protoBuffer().value_or(fnd::Data());
  }
};

// Empty bytes give a result with null data and no sequences. Otherwise the kept-elements decode is
// tried first, and a full decode is used only when it fails, leaving `sequences` unset.
ReadResults Read(const fnd::Data& bytes) {
  ReadResults read;
  if (bytes.empty()) return read;
  fnd::Data sequences;
  read.data = APMPBResultData::initWithBufferKeepingElements(
      bytes, APMPBResultData::kSequenceTimestamps, &sequences);
  if (read.data) {
    // `sequences` is set even when no elements were kept, which marks the bytes as being in the
    // encoder's form.
    read.sequences = std::move(sequences);
  } else {
    read.data = APMPBResultData::initWithBuffer(bytes);
  }
  return read;
}

// The field number at `position` in the descriptor. The position must be a valid index into
// `fields`.
uint32_t TagOf(const ApmpbMessageDescriptor& descriptor, int32_t position) {
  return descriptor.fields[position].tag;
}

// Calls visit(element) with the encoding of each kept sequence filter of `read`.
void ForEachKeptSequence(const ReadResults& read,
                         const std::function<bool(const uint8_t*, size_t)>& visit) {
  // Callers must check `read.sequences` first, since it is dereferenced here. The visitor's bool
  // is passed on, and the callers in this file return false to end the walk.
  const fnd::Data& elements = *read.sequences;
  (void)APMPForEachElement(
      elements.data(), elements.size(),
      TagOf(APMPBResultData::descriptor(), APMPBResultData::kSequenceTimestamps), visit);
}

// The filter ID and the number of times of a sequence filter in the encoder's form: each time is
// a field of its own there.
std::pair<int32_t, size_t> SequenceShape(const uint8_t* bytes, size_t size) {
  // Walks the raw fields. The last varint filter ID seen wins, and it defaults to 0 when absent.
  // Each timestamps field counts as one time, so an element with ID 3 and two time fields gives
  // {3, 2}.
  const auto& d = APMPBSequenceFilterResultTimestamp::descriptor();
  const uint32_t idTag = TagOf(d, APMPBSequenceFilterResultTimestamp::kFilterId);
  const uint32_t timesTag = TagOf(d, APMPBSequenceFilterResultTimestamp::kTimestamps);
  int32_t filterID = 0;
  size_t times = 0;
  (void)APMPForEachField(bytes, size, [&](const APMPField& field) {
    if (field.number == idTag && field.wireType == 0) filterID = static_cast<int32_t>(field.value);
    if (field.number == timesTag) ++times;
    return true;
  });
  return {filterID, times};
}

// A sequence item is within bounds only when its filter ID is served and its times do not exceed
// kMaxSequenceTimes.
bool IsSequenceWithinWrittenBounds(int32_t filterID, size_t times) {
  return IsServedFilterID(filterID) && times <= kMaxSequenceTimes;
}

// Whether stored result bytes are what the evaluation can have written (see above): bytes past the
// bound are refused before they are decoded. Bytes that do not decode are left to the caller.
bool IsWithinWrittenBounds(const fnd::Data& bytes, const ReadResults& read) {
  // The byte bound also covers callers that read before checking.
  if (bytes.size() > kMaxResultBytes) return false;
  const APMPBResultData* decoded = read.data.get();
  // Bytes that did not decode pass here. In bundling, such a current result is skipped and such a
  // previous result is not sent.
  if (!decoded) return true;
  const ResultWords words = WordsOf(decoded);
  // Either bit list longer than kMaxResultWords means a filter ID past the served limit.
  if (words.status.size() > kMaxResultWords || words.results.size() > kMaxResultWords) return false;
  const auto dynamic = ZIVAudienceMessagesOfField<APMPBDynamicFilterResultTimestamp>(
      decoded, APMPBResultData::kDynamicTimestamps);
  // The count is bounded before the items are checked one by one.
  if (dynamic.size() > kMaxFilters) return false;
  for (const auto& item : dynamic) {
    if (!IsServedFilterID(NANOGetInt32(item.get(), APMPBDynamicFilterResultTimestamp::kFilterId))) {
      return false;
    }
  }
  size_t count = 0;
  bool within = true;
  if (read.sequences) {
    // The walk ends at the first element past the count or out of bounds. No elements leaves
    // `within` true.
    ForEachKeptSequence(read, [&](const uint8_t* element, size_t size) {
      const auto [filterID, times] = SequenceShape(element, size);
      within = ++count <= kMaxFilters && IsSequenceWithinWrittenBounds(filterID, times);
      return within;
    });
    return within;
  }
  // For fully decoded bytes, the same limits are checked on the decoded sequence items, with the
  // times taken from their timestamps list.
  const auto sequences = ZIVAudienceMessagesOfField<APMPBSequenceFilterResultTimestamp>(
      decoded, APMPBResultData::kSequenceTimestamps);
  if (sequences.size() > kMaxFilters) return false;
  for (const auto& item : sequences) {
    if (!IsSequenceWithinWrittenBounds(
            NANOGetInt32(item.get(), APMPBSequenceFilterResultTimestamp::kFilterId),
            ZIVAudienceWordsOfField(item.get(), APMPBSequenceFilterResultTimestamp::kTimestamps)
                .size())) {
      return false;
    }
  }
  return true;
}

// The results as a bundle sends them when they did not change since the last bundle: the first
// sequence filter keeps only its latest time. The encoding, or nullopt when nothing is cut.
std::optional<fnd::Data> CutForAnUnchangedBundle(const ReadResults& read) {
  if (!read.sequences) {
    auto sequences = ZIVAudienceMessagesOfField<APMPBSequenceFilterResultTimestamp>(
        read.data.get(), APMPBResultData::kSequenceTimestamps);
    if (sequences.empty()) return std::nullopt;
    std::vector<uint64_t> times = ZIVAudienceWordsOfField(
        sequences.front().get(), APMPBSequenceFilterResultTimestamp::kTimestamps);
    if (times.size() <= 1) return std::nullopt;
    ZIVAudienceSetWordsOfField(sequences.front().get(),
                               APMPBSequenceFilterResultTimestamp::kTimestamps, {times.back()});
    // The cut result is built from the decoded message's info and then given the shortened
    // sequence list.
    auto cut = APMPBResultData::initWithMessageInfo(read.data->messageInfo());
    if (!cut) return std::nullopt;
    ZIVAudienceSetMessagesOfField(cut.get(), APMPBResultData::kSequenceTimestamps, sequences);
    return cut->protoBuffer();
  }
  // Only the first kept sequence filter is decoded; the others stay as they are.
  std::optional<fnd::Data> elements;
  const fnd::Data& kept = *read.sequences;
  ForEachKeptSequence(read, [&](const uint8_t* element, size_t size) {
    // The visitor returns false on every path, so only the first kept element is ever looked at.
    // One time or none means there is nothing to cut.
    if (SequenceShape(element, size).second <= 1) return false;
    auto first =
        APMPBSequenceFilterResultTimestamp::initWithBuffer(fnd::Data(element, element + size));
    if (!first) return false;
    std::vector<uint64_t> times =
        ZIVAudienceWordsOfField(first.get(), APMPBSequenceFilterResultTimestamp::kTimestamps);
    ZIVAudienceSetWordsOfField(first.get(), APMPBSequenceFilterResultTimestamp::kTimestamps,
                               {times.back()});
    std::optional<fnd::Data> encoded = first->protoBuffer();
    if (!encoded) return false;
    // The rebuilt elements start with a key of the field number shifted left by 3 with wire type 2
    // (length-delimited), followed by the length and then the shortened first element.
    elements.emplace();
    APMPAppendVarint(&*elements, (static_cast<uint64_t>(TagOf(APMPBResultData::descriptor(),
                                                              APMPBResultData::kSequenceTimestamps))
                                  << 3) |
                                     2);
    APMPAppendVarint(&*elements, encoded->size());
    elements->insert(elements->end(), encoded->begin(), encoded->end());
    // The first element lies inside `kept`'s buffer, so this is the offset just past it. All later
    // elements are copied unchanged.
    const size_t after = static_cast<size_t>(element + size - kept.data());
    elements->insert(elements->end(), kept.begin() + static_cast<std::ptrdiff_t>(after),
                     kept.end());
    return false;
  });
  if (!elements) return std::nullopt;
  // The rebuilt elements are spliced back in as the sequence field of the rest of the result.
  return read.data->protoBufferWithElements(APMPBResultData::kSequenceTimestamps, *elements);
}

}  // namespace

// True when any status word is nonzero, so [0, 4] is evaluated while an empty or all-zero list is
// not.
bool ZIVIsAudienceEvaluated(const std::vector<uint64_t>& status) {
  for (uint64_t word : status) {
    if (word != 0) return true;
  }
  return false;
}

// No audience is made without a database.
std::shared_ptr<ZIVAudience> ZIVAudience::initWithDatabase(std::shared_ptr<ZIVDatabase> database,
                                                           Environment environment) {
  if (!database) return nullptr;
  return std::shared_ptr<ZIVAudience>(new ZIVAudience(std::move(database), std::move(environment)));
}

// A missing settings object is replaced by default-constructed settings.
ZIVAudience::ZIVAudience(std::shared_ptr<ZIVDatabase> database, Environment environment)
    : database_(std::move(database)),
      settings_(environment.settings ? std::move(environment.settings)
                                     : std::make_shared<const ZIVAudienceSettings>()) {}

// ---- Definitions.

bool ZIVAudience::updateAudiences(const fnd::Array& audiences) {
  std::vector<std::shared_ptr<APMPBAudience>> typed;
  typed.reserve(audiences.size());
  // Items that are not records, or records of another message type, become null entries and are
  // refused by validation.
  for (const fnd::Value& item : audiences) {
    const std::shared_ptr<fnd::Record>* record = item.record();
    // Anything else stays in the list as a null audience, which validation refuses.
    typed.push_back(record ? std::dynamic_pointer_cast<APMPBAudience>(*record) : nullptr);
  }
  return updateAudiences(typed);
}

bool ZIVAudience::updateAudiences(const std::vector<std::shared_ptr<APMPBAudience>>& audiences) {
  // A negative maximum counts as zero. Too many audiences is logged and reported as success
  // without touching the stored filters; with a maximum of 0, a single audience is refused.
  const int32_t maxAudienceCount = settings_->maxAudienceCount();
  if (audiences.size() > static_cast<size_t>(std::max(maxAudienceCount, 0))) {
    Monitor().logWithLevel(
        ZIVLogLevel::kSilentMonitoredError, 6008,
        "Configuration contains too many audiences. Audiences will not be saved. Audience count",
        fnd::Value(static_cast<int64_t>(audiences.size())));
    return true;
  }

  // The set is passed to validation, so each audience is checked against the IDs accepted before
  // it.
  std::set<int32_t> acceptedIDs;
  std::vector<ZIVEventFilter> eventFilters;
  std::vector<ZIVPropertyFilter> propertyFilters;
  for (const auto& audience : audiences) {
    fnd::Error error;
    if (!ZIVIsValidAudienceProto(audience.get(), acceptedIDs, *settings_, &error)) {
      Monitor().logWithLevel(
          ZIVLogLevel::kSilentMonitoredError, 6009,
          "Audience definition is invalid. Audience will not be saved. Audience, error",
          ZIVAudienceMessageContext(audience.get()), ZIVErrorContext(error));
      // An invalid audience is skipped, and the others are still saved.
      continue;
    }
    const int32_t audienceID = NANOGetInt32(audience.get(), APMPBAudience::kAudienceId);
    acceptedIDs.insert(audienceID);

    for (const auto& filter : ZIVAudienceMessagesOfField<APMPBEventFilter>(
             audience.get(), APMPBAudience::kEventFilters)) {
      eventFilters.push_back(StoredEventFilter(audienceID, *filter));
    }
    for (const auto& filter : ZIVAudienceMessagesOfField<APMPBPropertyFilter>(
             audience.get(), APMPBAudience::kPropertyFilters)) {
      propertyFilters.push_back(StoredPropertyFilter(audienceID, *filter));
    }
  }

  // Stale results are pruned before the filter tables are replaced. If that fails, both tables
  // stay as they were.
  if (!maybeDeleteStaleFilterResults(acceptedIDs)) return false;

  // One database step: `run` false skips it, and `code` and `message` are logged when it fails.
  struct Step {
    bool run;
    std::function<bool(fnd::Error*)> call;
    int64_t code;
    const char* message;
  };
  // Both tables are emptied before either is filled. An empty filter list skips its save call but
  // still leaves the table emptied.
  const Step steps[] = {
      {true, [&](fnd::Error* e) { return database_->deleteAllEventFilters(e); }, 6010,
       "Unable to delete existing Audience event filters. Audiences will not be saved. Error"},
      {true, [&](fnd::Error* e) { return database_->deleteAllPropertyFilters(e); }, 6011,
       "Unable to delete existing Audience user property filters. Audiences will not be saved. "
       "Error"},
      {!eventFilters.empty(),
       [&](fnd::Error* e) { return database_->updateEventFilters(eventFilters, e); }, 6012,
       "Unable to save Audience event filters. Audiences will not be saved. Error"},
      {!propertyFilters.empty(),
       [&](fnd::Error* e) { return database_->updatePropertyFilters(propertyFilters, e); }, 6013,
       "Unable to save Audience user property filters. Audiences will not be saved. Error"},
  };
  for (const Step& step : steps) {
    if (!step.run) continue;
    fnd::Error error;
    // A call fails only when it returns false and also sets an error, so false with an empty error
    // moves on to the next step.
    if (!step.call(&error) && Failed(error)) {
      Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, step.code, step.message,
                             ZIVErrorContext(error));
      return false;
    }
  }
  return true;
}

// Returns true unless a query or the delete fails. Pruning starts only when the count exceeds the
// maximum; for example, 12 results with a maximum of 10.
bool ZIVAudience::maybeDeleteStaleFilterResults(const std::set<int32_t>& audienceIDs) {
  fnd::Error error;
  auto results = database_->allFilterResults(&error);
  if (!results && Failed(error)) {
    Monitor().logWithLevel(
        ZIVLogLevel::kMonitoredError, 6015,
        "Unable to query Audience filter results. Audiences will not be saved. Error",
        ZIVErrorContext(error));
    return false;
  }
  const size_t count = results ? results->size() : 0;
  const int32_t maxCount = settings_->maxFilterResultCount();
  // A negative maximum counts as zero. No results gives a count of 0 and returns here, so
  // `results` is non-null below.
  if (count <= static_cast<size_t>(std::max(maxCount, 0))) return true;
  Monitor().logWithLevel(ZIVLogLevel::kWarning, 6016,
                         "Too many Audience filter results. Deleting filter results for deleted "
                         "Audiences. Filter result count, max filter result count",
                         fnd::Value(static_cast<int64_t>(count)), fnd::Value(maxCount));
  error = fnd::Error();
  auto storedIDs = database_->allAudienceIDs(&error);
  // A null ID list with no error leaves only the newly accepted IDs to protect rows.
  if (!storedIDs && Failed(error)) {
    Monitor().logWithLevel(
        ZIVLogLevel::kMonitoredError, 6017,
        "Unable to query current Audience IDs. Audiences will not be saved. Error",
        ZIVErrorContext(error));
    return false;
  }
  // A result is stale when its audience is neither among the accepted IDs nor among the stored
  // audience IDs.
  std::vector<ZIVFilterResult> stale;
  for (const auto& [audienceID, result] : *results) {
    if (audienceIDs.count(audienceID)) continue;
    if (storedIDs && storedIDs->count(audienceID)) continue;
    stale.push_back(result);
  }
  // Every result may belong to a defined audience; an empty delete would fail the update.
  if (stale.empty()) return true;
  error = fnd::Error();
  if (!database_->deleteFilterResults(stale, &error) && Failed(error)) {
    Monitor().logWithLevel(
        ZIVLogLevel::kMonitoredError, 6018,
        "Unable to delete stale Audience filter results. Audiences will not be saved. Error",
        ZIVErrorContext(error));
    return false;
  }
  return true;
}

// ---- Evaluation.

bool ZIVAudience::evaluateFiltersForEvent(const ZIVEvent& event,
                                          const ZIVEventAggregates* eventAggregates,
                                          ZIVAudienceTimestampsCache* audienceTimestampsCache) {
  // Forwards the event's name, parameters and timestamp.
  return evaluateFiltersForEventName(event.name(), event.parameters(), eventAggregates,
                                     event.timestamp(), audienceTimestampsCache);
}

namespace {

// The results of one pass: what this pass updated, and what it read and did not change.
class PassResults {
 public:
  // Holds a reference to the database, so it must not outlive it.
  PassResults(ZIVDatabase& database) : database_(database) {}

  // The audience's current result: updated in this pass, else read in this pass, else read now.
  // False with *error when the read failed.
  bool current(int32_t audienceID, std::optional<ZIVFilterResult>* result, fnd::Error* error) {
    if (auto it = updated_.find(audienceID); it != updated_.end()) {
      *result = it->second;
      return true;
    }
    if (auto it = read_.find(audienceID); it != read_.end()) {
      *result = it->second;
      return true;
    }
    *result = database_.filterResultForAudienceID(audienceID, error);
    // A null result with no error is a missing row and is cached as such.
    if (!*result && Failed(*error)) return false;
    read_[audienceID] = *result;
    return true;
  }
  void update(ZIVFilterResult result) {
    // Dropping the read entry keeps the two maps disjoint. current checks updated_ first either
    // way.
    read_.erase(result.audienceID);
    const int32_t audienceID = result.audienceID;
    updated_[audienceID] = std::move(result);
  }
  // Rows come out in ascending audience ID order, from the map.
  std::vector<ZIVFilterResult> updated() const {
    std::vector<ZIVFilterResult> out;
    for (const auto& [audienceID, result] : updated_) out.push_back(result);
    return out;
  }

 private:
  ZIVDatabase& database_;
  std::map<int32_t, ZIVFilterResult> updated_;
  std::map<int32_t, std::optional<ZIVFilterResult>> read_;
};

}  // namespace

bool ZIVAudience::evaluateFiltersForEventName(const std::string& eventName,
                                              const ZIVEvent::Parameters& eventParameters,
                                              const ZIVEventAggregates* eventAggregates,
                                              double eventTimestamp,
                                              ZIVAudienceTimestampsCache* audienceTimestampsCache) {
  // Without a caller's cache, a local one lasts only for this call.
  ZIVAudienceTimestampsCache localCache;
  ZIVAudienceTimestampsCache& cache =
      audienceTimestampsCache ? *audienceTimestampsCache : localCache;
  const fnd::Value formattedName = fnd::Value(ZIVFormattedEventName(fnd::Value(eventName)));
  fnd::Error error;
  auto filters = database_->eventFiltersForEventName(eventName, &error);
  if (!filters && Failed(error)) {
    Monitor().logWithLevel(
        ZIVLogLevel::kMonitoredError, 6000,
        "Unable to query event filters for event. Event will not be evaluated. Event name, error",
        formattedName, ZIVErrorContext(error));
    return false;
  }
  // No filters for the name writes nothing and succeeds.
  if (!filters || filters->empty()) return true;

  PassResults pass(*database_);
  for (const ZIVEventFilter& filter : *filters) {
    std::optional<ZIVFilterResult> current;
    error = fnd::Error();
    // A read failure ends the pass before anything is saved, since all writes happen after the
    // loop.
    if (!pass.current(filter.audienceID, &current, &error)) {
      Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 6001,
                             "Unable to query filter result for audience. Event will not be "
                             "evaluated. Event name, error",
                             formattedName, ZIVErrorContext(error));
      return false;
    }
    // True only when both the status bit and the result bit of this filter are set.
    const bool previouslyTrue = isFilterResult(current, filter.filterID);
    if (!ZIVShouldEvaluateFilter(previouslyTrue, filter)) continue;
    std::optional<bool> outcome =
        ZIVGetEventFilterEvaluationResult(filter, eventParameters, eventAggregates);
    // No outcome leaves the audience's result untouched.
    if (!outcome) continue;
    // The cache is given the stored result for the audience before any new time is added.
    cache.populateCachedTimestamps(current, filter.audienceID);
    if (*outcome) {
      cache.addEvaluationTimestamp(eventTimestamp, filter);
    } else if (previouslyTrue) {
      outcome = true;  // An event filter, once true, stays true.
    }
    // The new row becomes the current result for the next filter of the same audience.
    pass.update(updatedFilterResultWithFilterID(filter.filterID, filter.audienceID, current,
                                                outcome, cache));
  }

  // All updated rows are saved in one call.
  std::vector<ZIVFilterResult> updated = pass.updated();
  if (updated.empty()) return true;
  error = fnd::Error();
  if (!database_->updateFilterResults(updated, &error) && Failed(error)) {
    Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 6003,
                           "Unable to save updated Audience filter results. Event will not be "
                           "evaluated. Event name, error",
                           formattedName, ZIVErrorContext(error));
    return false;
  }
  return true;
}

// Follows the same pass as evaluateFiltersForEventName. The previous result is also passed to the
// evaluation, and whether the new outcome replaces it is decided per filter.
bool ZIVAudience::evaluateFiltersForUserProperty(
    const ZIVUserAttribute& userProperty, ZIVAudienceTimestampsCache* audienceTimestampsCache,
    double evaluationTimestamp) {
  ZIVAudienceTimestampsCache localCache;
  ZIVAudienceTimestampsCache& cache =
      audienceTimestampsCache ? *audienceTimestampsCache : localCache;
  const fnd::Value formattedName =
      fnd::Value(ZIVFormattedUserPropertyName(fnd::Value(userProperty.name())));
  fnd::Error error;
  auto filters = database_->propertyFiltersForPropertyName(userProperty.name(), &error);
  if (!filters && Failed(error)) {
    Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 6004,
                           "Unable to query property filters for property. Property will not be "
                           "evaluated. Property name, error",
                           formattedName, ZIVErrorContext(error));
    return false;
  }
  if (!filters || filters->empty()) return true;

  PassResults pass(*database_);
  for (const ZIVPropertyFilter& filter : *filters) {
    std::optional<ZIVFilterResult> current;
    error = fnd::Error();
    if (!pass.current(filter.audienceID, &current, &error)) {
      Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 6005,
                             "Unable to query filter result for audience. Property will not be "
                             "evaluated. Property name, error",
                             formattedName, ZIVErrorContext(error));
      return false;
    }
    const bool previouslyTrue = isFilterResult(current, filter.filterID);
    if (!ZIVShouldEvaluateFilter(previouslyTrue, filter)) continue;
    std::optional<bool> outcome =
        ZIVGetPropertyFilterEvaluationResult(previouslyTrue, filter, userProperty);
    if (!outcome) continue;
    cache.populateCachedTimestamps(current, filter.audienceID);
    // A true outcome adds its time even when the result kept below is the previous one.
    if (*outcome) cache.addEvaluationTimestamp(evaluationTimestamp, filter);
    // When the outcome is not to be kept, the previous result stays, and its status bit is still
    // set as evaluated.
    const bool kept =
        ZIVShouldUpdatePropertyFilterEvaluationResult(*outcome, filter) ? *outcome : previouslyTrue;
    pass.update(
        updatedFilterResultWithFilterID(filter.filterID, filter.audienceID, current, kept, cache));
  }

  std::vector<ZIVFilterResult> updated = pass.updated();
  if (updated.empty()) return true;
  error = fnd::Error();
  if (!database_->updateFilterResults(updated, &error) && Failed(error)) {
    Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 6007,
                           "Unable to save updated Audience filter results. User property will "
                           "not be evaluated. User property name, error",
                           formattedName, ZIVErrorContext(error));
    return false;
  }
  return true;
}

bool ZIVAudience::evaluateFiltersForNanoUserProperty(
    const APMPBUserAttribute* userProperty, ZIVAudienceTimestampsCache* audienceTimestampsCache,
    std::optional<double> evaluationTime) {
  std::shared_ptr<ZIVUserAttribute> attribute = ZIVConvertNanoToUserProperty(userProperty);
  // A property that does not convert is logged and reported as a failure.
  if (!attribute) {
    Monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 6039,
                           "Could not convert user property from nano format.");
    return false;
  }
  // Without an evaluation time, the property's last set time is used.
  return evaluateFiltersForUserProperty(*attribute, audienceTimestampsCache,
                                        evaluationTime.value_or(attribute->lastSetTimestamp()));
}

// ---- Results.

bool ZIVAudience::isFilterResult(const std::optional<ZIVFilterResult>& filterResult,
                                 int32_t filterID) {
  // False for no row, empty bytes or a negative filter ID.
  if (!filterResult || filterResult->currentResults.empty() || filterID < 0) return false;
  std::shared_ptr<APMPBResultData> data = DecodedResults(filterResult->currentResults);
  const ResultWords words = WordsOf(data.get());
  // A row with bytes but without both bit lists is logged and counts as not true.
  if (words.status.empty() || words.results.empty()) {
    Monitor().logWithLevel(ZIVLogLevel::kSilentMonitoredError, 6023,
                           "Audience filter result is non-nil and is missing status or results "
                           "array. Audience result will not be bundled. Audience ID, result data",
                           fnd::Value(filterResult->audienceID),
                           fnd::Value(filterResult->currentResults));
    return false;
  }
  const size_t index = static_cast<size_t>(ZIVIndexFromFilterID(filterID));
  // An index past the status list means the filter was never evaluated.
  if (index >= words.status.size()) return false;
  const uint64_t bit = uint64_t{1} << ZIVBitShiftFromFilterID(filterID);
  // A results list shorter than the status list reads as 0 at that index.
  const uint64_t result = index < words.results.size() ? words.results[index] : 0;
  return (words.status[index] & bit) && (result & bit);
}

// Builds the new row from the stored bits and the cache's timestamps. The stored previous result
// is carried over unchanged.
ZIVFilterResult ZIVAudience::updatedFilterResultWithFilterID(
    int32_t filterID, int32_t audienceID, const std::optional<ZIVFilterResult>& currentFilterResult,
    std::optional<bool> newEvaluationResult,
    const ZIVAudienceTimestampsCache& audienceTimestampsCache) {
  ZIVFilterResult updated;
  updated.audienceID = audienceID;
  // Without a current row, the previous result stays empty.
  if (currentFilterResult) updated.previousResults = currentFilterResult->previousResults;
  std::shared_ptr<APMPBResultData> stored =
      currentFilterResult ? DecodedResults(currentFilterResult->currentResults) : nullptr;
  ResultWords words = WordsOf(stored.get());
  // A negative filter ID leaves every bit as stored.
  if (filterID >= 0) {
    const size_t index = static_cast<size_t>(ZIVIndexFromFilterID(filterID));
    // The lists grow with zero words to reach the filter's word.
    if (words.status.size() <= index) words.status.resize(index + 1, 0);
    if (words.results.size() <= index) words.results.resize(index + 1, 0);
    const uint64_t bit = uint64_t{1} << ZIVBitShiftFromFilterID(filterID);
    // Any outcome, including false, marks the filter evaluated. A missing outcome clears both of
    // its bits.
    if (newEvaluationResult) {
      words.status[index] |= bit;
    } else {
      words.status[index] &= ~bit;
    }
    // Example: an outcome of false sets the status bit and clears the result bit.
    if (newEvaluationResult && *newEvaluationResult) {
      words.results[index] |= bit;
    } else {
      words.results[index] &= ~bit;
    }
  }
  auto data = APMPBResultData::initWithMessageInfo(nullptr);
  ZIVAudienceSetWordsOfField(data.get(), APMPBResultData::kTag1Bits, words.status);
  ZIVAudienceSetWordsOfField(data.get(), APMPBResultData::kTag2Bits, words.results);
  // Timestamps come only from the cache for this audience, not from the stored bytes. Callers
  // therefore fill the cache from the current row first.
  ZIVAudienceSetMessagesOfField(data.get(), APMPBResultData::kDynamicTimestamps,
                                audienceTimestampsCache.dynamicTimestampsForAudienceID(audienceID));
  auto sequence = audienceTimestampsCache.sequenceTimestampsForAudienceID(audienceID);
  // The sequence field is set only when the cache holds a non-empty list.
  if (sequence && !sequence->empty()) {
    ZIVAudienceSetMessagesOfField(data.get(), APMPBResultData::kSequenceTimestamps, *sequence);
  }
  // An encoding failure stores empty current bytes.
  updated.currentResults = data->protoBuffer().value_or(fnd::Data());
  return updated;
}

bool ZIVAudience::resultsForBundling(LeafResults* results, int64_t* dropped, size_t roomBytes,
                                     size_t* usedBytes) {
  // The list is cleared first, so a failure leaves it empty.
  if (results) results->clear();
  std::vector<fnd::Data> encoded;
  if (!encodedResultsForBundling(&encoded, dropped, roomBytes, usedBytes)) return false;
  if (results) {
    for (const fnd::Data& leaf : encoded) {
      // Each leaf encoding is decoded into a message. The stored results are already updated by
      // then.
      results->push_back(APMPBAudienceLeafFilterResult::initWithBuffer(leaf));
    }
  }
  return true;
}

// Outputs are zeroed first. On success, `dropped` counts every deleted row and `usedBytes` is the
// bundle size of the returned leaves.
bool ZIVAudience::encodedResultsForBundling(std::vector<fnd::Data>* results, int64_t* dropped,
                                            size_t roomBytes, size_t* usedBytes) {
  std::vector<fnd::Data> leaves;
  if (results) results->clear();
  if (dropped) *dropped = 0;
  if (usedBytes) *usedBytes = 0;
  fnd::Error error;
  auto stored = database_->allFilterResults(&error);
  if (!stored && Failed(error)) {
    Monitor().logWithLevel(
        ZIVLogLevel::kMonitoredError, 6019,
        "Unable to query Audience filter results. Audience results will not be bundled. Error",
        ZIVErrorContext(error));
    return false;
  }
  // Rows to save, each holding the sent current result as current and the stored current as
  // previous.
  std::vector<ZIVFilterResult> staged;
  // Whether each staged row differs from what is stored: one that does not is not written again.
  std::vector<bool> rewritten;
  std::vector<ZIVFilterResult> outOfBounds;
  if (stored) {
    for (const auto& [audienceID, result] : *stored) {
      // A result no evaluation could have written (another process, a damaged file) would go
      // into every bundle and could make each one too large to store: it is deleted, counted.
      const bool bytesWithinBounds = result.currentResults.size() <= kMaxResultBytes &&
                                     result.previousResults.size() <= kMaxResultBytes;
      const ReadResults current = bytesWithinBounds ? Read(result.currentResults) : ReadResults();
      const ReadResults previous = bytesWithinBounds ? Read(result.previousResults) : ReadResults();
      if (!bytesWithinBounds || !IsWithinWrittenBounds(result.currentResults, current) ||
          !IsWithinWrittenBounds(result.previousResults, previous)) {
        Monitor().logWithLevel(
            ZIVLogLevel::kMonitoredError, 6044,
            "Audience result larger than its filters can make deleted. Audience ID, size (bytes)",
            fnd::Value(audienceID),
            fnd::Value::Int64(static_cast<int64_t>(result.currentResults.size() +
                                                   result.previousResults.size())));
        // Out-of-bounds rows are deleted after the size pass, together with any rows set aside
        // there.
        outOfBounds.push_back(result);
        continue;
      }
      // A current result that does not decode is skipped but stays stored.
      if (!current.data) {
        Monitor().logWithLevel(
            ZIVLogLevel::kSilentMonitoredError, 6020,
            "Current result data is nil. Audience result will not be bundled. Audience ID",
            fnd::Value(audienceID));
        continue;
      }
      // A result with no status bits set is skipped and stays stored.
      if (!ZIVIsAudienceEvaluated(WordsOf(current.data.get()).status)) {
        Monitor().logWithLevel(
            ZIVLogLevel::kSilentMonitoredError, 6021,
            "Current result status is 0. Audience result will not be bundled. Audience ID",
            fnd::Value(audienceID));
        continue;
      }
      // The leaf is written around the encodings of its results, which are not built again.
      auto leaf = APMPBAudienceLeafFilterResult::initWithMessageInfo(nullptr);
      NANOSetInt32(leaf.get(), APMPBAudienceLeafFilterResult::kAudienceId, audienceID);
      // Bytes in the encoder's form are sent as stored.
      std::vector<fnd::Data> currentItem{current.encoded(result.currentResults)};
      std::vector<fnd::Data> previousItem;
      // The flag is false when a previous result exists and true when it does not.
      if (!result.previousResults.empty()) {
        NANOSetBool(leaf.get(), APMPBAudienceLeafFilterResult::kTag4Flag, false);
        // When the previous result equals the current one, it is not sent again, and the current
        // result may be cut.
        if (result.previousResults == result.currentResults) {
          // Unchanged since the last bundle: only the latest time of the first sequence filter.
          if (std::optional<fnd::Data> cut = CutForAnUnchangedBundle(current)) {
            currentItem.front() = std::move(*cut);
          }
        } else if (previous.data) {
          previousItem.push_back(previous.encoded(result.previousResults));
        }
      } else {
        NANOSetBool(leaf.get(), APMPBAudienceLeafFilterResult::kTag4Flag, true);
      }
      std::optional<fnd::Data> bytes = leaf->protoBufferWithItems(
          APMPBMessage::FieldItems{{APMPBAudienceLeafFilterResult::kTag2Data, &currentItem},
                                   {APMPBAudienceLeafFilterResult::kTag3Data, &previousItem}});
      leaves.push_back(bytes.value_or(fnd::Data()));
      // A row is saved only when the sent current was cut or the previous differs. A row never
      // bundled has empty previous bytes and is always saved.
      rewritten.push_back(currentItem.front() != result.currentResults ||
                          result.previousResults != result.currentResults);
      staged.push_back(
          ZIVFilterResult{audienceID, std::move(currentItem.front()), result.currentResults});
    }
  }
  // Each leaf as the bundle carries it; the largest are set aside until the rest fit the room
  // together.
  std::vector<size_t> sizes;
  sizes.reserve(leaves.size());
  size_t total = 0;
  for (const fnd::Data& leaf : leaves) {
    // Each leaf's size as a length-delimited field of the bundle, counting its key and length.
    sizes.push_back(APMPLengthDelimitedFieldSize(kAudienceResultsTag, leaf.size()));
    total += sizes.back();
  }
  // Example: sizes 50, 30 and 20 with a room of 60 total 100. Setting aside the 50 leaves 50,
  // which fits, so the 30 and 20 are kept.
  if (total > roomBytes) {
    std::vector<size_t> order(leaves.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The stable sort keeps rows of equal size in stored order.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
    std::vector<bool> setAside(leaves.size(), false);
    size_t setAsideBytes = 0;
    for (size_t i = 0; i < order.size() && total > roomBytes; ++i) {
      setAside[order[i]] = true;
      total -= sizes[order[i]];
      setAsideBytes += sizes[order[i]];
    }
    std::vector<fnd::Data> kept;
    std::vector<ZIVFilterResult> keptStaged;
    std::vector<bool> keptRewritten;
    int64_t count = 0;
    for (size_t i = 0; i < leaves.size(); ++i) {
      if (!setAside[i]) {
        kept.push_back(std::move(leaves[i]));
        keptStaged.push_back(std::move(staged[i]));
        keptRewritten.push_back(rewritten[i]);
        continue;
      }
      ++count;
      const int32_t audienceID = staged[i].audienceID;
      // Set-aside rows are deleted, not kept for a later bundle. `stored` is non-null here because
      // there are leaves.
      auto it = stored->find(audienceID);
      if (it != stored->end()) outOfBounds.push_back(it->second);
    }
    Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 6046,
                           "Audience results that do not fit a bundle together deleted. Count, "
                           "size (bytes), room (bytes)",
                           fnd::Value::Int64(count),
                           fnd::Value::Int64(static_cast<int64_t>(setAsideBytes)),
                           fnd::Value::Int64(static_cast<int64_t>(roomBytes)));
    leaves = std::move(kept);
    staged = std::move(keptStaged);
    rewritten = std::move(keptRewritten);
  }
  // Deletion runs before the save, and a failure returns before any row is saved or output filled.
  if (!outOfBounds.empty()) {
    error = fnd::Error();
    if (!database_->deleteFilterResults(outOfBounds, &error) && Failed(error)) {
      Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 6045,
                             "Unable to delete Audience results that cannot be bundled. Audience "
                             "results will not be bundled. Error",
                             ZIVErrorContext(error));
      return false;
    }
  }
  std::vector<ZIVFilterResult> changed;
  for (size_t i = 0; i < staged.size(); ++i) {
    if (rewritten[i]) changed.push_back(std::move(staged[i]));
  }
  // Nothing to save is not a failure: an empty save would roll back every bundle.
  if (!changed.empty()) {
    error = fnd::Error();
    if (!database_->updateFilterResults(changed, &error) && Failed(error)) {
      Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 6022,
                             "Unable to save updated Audience filter results. Audience results "
                             "will not be bundled. Error",
                             ZIVErrorContext(error));
      return false;
    }
  }
  // Outputs are set only on success.
  if (results) *results = std::move(leaves);
  // Counts out-of-bounds rows and set-aside rows together.
  if (dropped) *dropped = static_cast<int64_t>(outOfBounds.size());
  if (usedBytes) *usedBytes = total;
  return true;
}

// Clears the bits and timestamps of session-scoped filters in each stored result. A row left with
// no status bits is deleted, and any other row is rewritten. Rows are written one at a time, so a
// failure leaves the earlier rows already changed.
bool ZIVAudience::clearEvaluationResultsForSessionScopedFilters() {
  fnd::Error error;
  auto sessionScoped = database_->allSessionScopedFilters(&error);
  if (!sessionScoped && Failed(error)) {
    Monitor().logWithLevel(ZIVLogLevel::kMonitoredError, 6040,
                           "Unable to query all session scoped filters. Session scoped results "
                           "will not be cleared. Error",
                           ZIVErrorContext(error));
    return false;
  }
  error = fnd::Error();
  auto stored = database_->allFilterResults(&error);
  if (!stored && Failed(error)) {
    Monitor().logWithLevel(
        ZIVLogLevel::kMonitoredError, 6041,
        "Unable to query all filter results. Session scoped results will not be cleared. Error",
        ZIVErrorContext(error));
    return false;
  }
  // Either list missing without an error means there is nothing to clear.
  if (!sessionScoped || !stored) return true;
  for (const auto& [audienceID, filterIDs] : *sessionScoped) {
    auto it = stored->find(audienceID);
    // Audiences without a stored result are skipped.
    if (it == stored->end()) continue;
    const ZIVFilterResult& result = it->second;
    std::shared_ptr<APMPBResultData> current = DecodedResults(result.currentResults);
    ResultWords words = WordsOf(current.get());
    for (int32_t filterID : filterIDs) {
      // Negative IDs are skipped, and indexes past either list leave that list as it is.
      if (filterID < 0) continue;
      const size_t index = static_cast<size_t>(ZIVIndexFromFilterID(filterID));
      const uint64_t bit = uint64_t{1} << ZIVBitShiftFromFilterID(filterID);
      if (index < words.status.size()) words.status[index] &= ~bit;
      if (index < words.results.size()) words.results[index] &= ~bit;
    }
    // Any remaining status bit keeps the row. Otherwise the whole row is deleted.
    if (ZIVIsAudienceEvaluated(words.status)) {
      auto cleared = APMPBResultData::initWithMessageInfo(nullptr);
      ZIVAudienceSetWordsOfField(cleared.get(), APMPBResultData::kTag1Bits, words.status);
      ZIVAudienceSetWordsOfField(cleared.get(), APMPBResultData::kTag2Bits, words.results);
      std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>> dynamic;
      for (auto& item : ZIVAudienceMessagesOfField<APMPBDynamicFilterResultTimestamp>(
               current.get(), APMPBResultData::kDynamicTimestamps)) {
        // Timestamps of the cleared filters are dropped, and those of every other filter are kept.
        if (!filterIDs.count(
                NANOGetInt32(item.get(), APMPBDynamicFilterResultTimestamp::kFilterId))) {
          dynamic.push_back(std::move(item));
        }
      }
      std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>> sequence;
      for (auto& item : ZIVAudienceMessagesOfField<APMPBSequenceFilterResultTimestamp>(
               current.get(), APMPBResultData::kSequenceTimestamps)) {
        if (!filterIDs.count(
                NANOGetInt32(item.get(), APMPBSequenceFilterResultTimestamp::kFilterId))) {
          sequence.push_back(std::move(item));
        }
      }
      ZIVAudienceSetMessagesOfField(cleared.get(), APMPBResultData::kDynamicTimestamps, dynamic);
      ZIVAudienceSetMessagesOfField(cleared.get(), APMPBResultData::kSequenceTimestamps, sequence);
      error = fnd::Error();
      // The rewritten row keeps the old current result as its previous result.
      ZIVFilterResult row{audienceID, cleared->protoBuffer().value_or(fnd::Data()),
                          result.currentResults};
      if (!database_->updateFilterResults({row}, &error) && Failed(error)) {
        Monitor().logWithLevel(
            ZIVLogLevel::kSilentMonitoredError, 6043,
            "Unable to update filter results. Session scoped results will not be cleared. Error",
            ZIVErrorContext(error));
        return false;
      }
    } else {
      error = fnd::Error();
      if (!database_->deleteFilterResults({result}, &error) && Failed(error)) {
        Monitor().logWithLevel(
            ZIVLogLevel::kMonitoredError, 6042,
            "Unable to delete filter results. Session scoped results will not be cleared. Error",
            ZIVErrorContext(error));
        return false;
      }
    }
  }
  return true;
}
