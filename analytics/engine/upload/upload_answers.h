// ZIVUploadAnswers: what an upload does with each answer of the service, as one table. The
// uploader asks it after every answer; the README quotes it row by row.
//
// The rule behind the rows: no answer deletes a bundle. A refusal may come from the path (a proxy
// that limits sizes, a broken back end, a share of requests refused at random) or from a service
// that takes the bundle another time, and nothing the program sees tells these apart from a
// bundle the service will never take: a bundle that fails alone is held apart from the others and
// tried alone at every attempt in its turn, whatever else is queued, and it leaves the queue
// delivered or, once older than "max_queue_time", by the stale sweep, which counts it. The answer
// to a bundle held apart, tried alone, tells of that bundle only: it never starts the back-off. The
// statuses that blame the request body (400, 413, 415, 422) split a batch at once; a server error,
// a status that blames the path or the request (3xx, 401, 403, 404, every other 4xx) and no answer
// at all (408, a closed connection, a time-out) keep the batch for the retry plan, and split it
// only once its first bundle has failed kSpacedFailuresBeforeSplit times, one part per attempt. 429
// and 503 start the back-off (answering a batch) and are otherwise a fault of the service: a proxy
// may answer them for one body it cannot pass, so a batch they keep failing is split and its
// failing bundle held apart as after a server error. Every failed answer raises the retry count of
// the bundles it answered (each bundle carries it in tag 39); the count, the bundles held apart and
// the batch size a split arrived at are stored with the bundles, so a relaunch goes on where the
// last run stopped.
//
// An attempt is an upload started by the timer or by the application (resigning active, a
// fetched configuration); the requests that follow one answer at once belong to its attempt.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// The kinds of answer, one row of the table each.
enum class ZIVUploadAnswerKind {
  kAccepted,      // 200, 204.
  kBusy,          // 429, 503: the service asks for a pause (or a proxy fails one body so).
  kNoAnswer,      // No status (a closed connection, a time-out) or 408.
  kServiceFault,  // 5xx but 503, and any status the service should not give (1xx, other 2xx).
  kPathFault,     // 3xx, 401, 403, 404 and every 4xx not named in another row.
  kBodyRefused,   // 400, 413, 415, 422: the service blames what the request carried.
};

// What a failed batch of several bundles does.
enum class ZIVUploadSplit {
  kNever,               // It is kept whole.
  kAtOnce,              // Its first half goes at once, in the same attempt.
  kAfterSpacedFailures  // Once its first bundle has failed kSpacedFailuresBeforeSplit times (its
                        // retry count, this failure included): its first half goes at the next
                        // attempt.
};

struct ZIVUploadAnswerRule {
  ZIVUploadAnswerKind kind;
  const char* statuses;  // The statuses of the row, as the README names them.
  bool delivered;        // The bundles are deleted as delivered.
  bool raisesRetryCount;
  bool startsBackoff;  // For "uploadingBackoffInterval" (see startsBackoff()).
  ZIVUploadSplit split;
  // A bundle failing so alone (at once for a refused body, after the failures otherwise) is held
  // apart: the others go without it, and it is tried alone in its turn. It is never deleted for
  // it.
  bool holdsApart;
};

class ZIVUploadAnswers {
 public:
  // Failures of a batch's first bundle before the batch is sent in parts (for the answers that do
  // not split at once). The bundle's stored retry count is the measure: it survives a relaunch,
  // and for these answers an attempt sends no more requests after the failure.
  static constexpr int32_t kSpacedFailuresBeforeSplit = 3;

  // Every row, in the README's order.
  static const std::vector<ZIVUploadAnswerRule>& table();
  // The row of an answer; nullopt: no answer at all.
  static const ZIVUploadAnswerRule& ruleFor(std::optional<int64_t> status);

  // Whether a batch that failed with `rule`, its first bundle having failed `failures` times (this
  // failure included), is now sent in parts (several bundles) or held apart (one).
  static bool splitsNow(const ZIVUploadAnswerRule& rule, int32_t failures);
  // Whether the answer `rule` starts the back-off: to a batch, as its row says; to a bundle held
  // apart and tried alone, never (the answer tells of that bundle, not of the service).
  static bool startsBackoff(const ZIVUploadAnswerRule& rule, bool heldApartAlone);
};
