// ZIVUploadAnswers: what an upload does with each answer of the service, as one table. The
// uploader asks it after every answer; the README quotes it row by row.
//
// The rule behind the rows: a bundle is deleted unsent only when the evidence says the bundle
// itself is refused, never for a fault of the path or the service. Only the statuses that blame
// the request body (400, 413, 415, 422) can delete, and only a bundle refused alone, twice back
// to back, at kStrikesBeforeDeletion attempts of their own, with another bundle accepted alone
// between each two. A server error, a status that blames the path or the request (3xx, 401, 403,
// 404, every other 4xx) and no answer at all (408, a closed connection, a time-out) keep the
// batch for the retry plan; only a batch that fails the same way at kSpacedFailuresBeforeSplit
// attempts of their own is sent in smaller parts, one part per attempt. 429 and 503 keep the
// batch and start the back-off. Every failed answer raises the retry count of the bundles it
// answered (each bundle carries it in tag 39).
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
  kBusy,          // 429, 503: the service asks for a pause.
  kNoAnswer,      // No status (a closed connection, a time-out) or 408.
  kServiceFault,  // 5xx but 503, and any status the service should not give (1xx, other 2xx).
  kPathFault,     // 3xx, 401, 403, 404 and every 4xx not named in another row.
  kBodyRefused,   // 400, 413, 415, 422: the service blames what the request carried.
};

// What a failed batch of several bundles does.
enum class ZIVUploadSplit {
  kNever,               // It is kept whole.
  kAtOnce,              // Its first half goes at once, in the same attempt.
  kAfterSpacedFailures  // After kSpacedFailuresBeforeSplit failures of this kind at attempts of
                        // their own: its first half goes at the next attempt.
};

struct ZIVUploadAnswerRule {
  ZIVUploadAnswerKind kind;
  const char* statuses;  // The statuses of the row, as the README names them.
  bool delivered;        // The bundles are deleted as delivered.
  bool raisesRetryCount;
  bool startsBackoff;  // For "uploadingBackoffInterval".
  ZIVUploadSplit split;
  // A bundle failing so alone (at once for a refused body, after the spaced failures otherwise)
  // is held apart: the others go without it, and it is tried alone when nothing else is left.
  bool holdsApart;
  // A bundle held apart and refused so alone may be deleted: see ZIVUploadAnswers.
  bool mayDelete;
};

class ZIVUploadAnswers {
 public:
  // Failures of the same kind, at attempts of their own, before a batch is sent in parts.
  static constexpr int32_t kSpacedFailuresBeforeSplit = 3;
  // A strike: a bundle held apart, refused alone with a status that blames the body, and refused
  // so again when it is sent again at once. Strikes before it is deleted.
  static constexpr int32_t kStrikesBeforeDeletion = 3;

  // Every row, in the README's order.
  static const std::vector<ZIVUploadAnswerRule>& table();
  // The row of an answer; nullopt: no answer at all.
  static const ZIVUploadAnswerRule& ruleFor(std::optional<int64_t> status);

  // What a bundle held apart has shown so far, for the deletion rule.
  struct HeldEvidence {
    int32_t strikes = 0;  // Strikes counted.
    // The attempt of its last strike (or of its being held apart, before the first).
    uint64_t lastStrikeAttempt = 0;
    // Another bundle was accepted alone since then.
    bool acceptedAloneSince = false;
  };
  // After a bundle held apart was refused alone twice back to back with `rule` at `attempt`:
  // whether this counts as a strike (the body is blamed, the attempt is a later one, and the
  // service accepted another bundle alone since the last strike), updating `evidence`; and
  // whether the bundle is now to be deleted.
  struct StrikeOutcome {
    bool counted = false;
    bool deletes = false;
  };
  static StrikeOutcome noteRefusedTwiceAlone(const ZIVUploadAnswerRule& rule, uint64_t attempt,
                                             HeldEvidence& evidence);
  // Whether a refusal alone with `rule` at `attempt` could be a strike: only then is the bundle
  // sent again at once to see it refused twice.
  static bool strikeMayCount(const ZIVUploadAnswerRule& rule, uint64_t attempt,
                             const HeldEvidence& evidence);
  // Whether a batch of `bundles` that failed with `rule` for the `spacedFailures`-th time (at
  // attempts of their own, this one included) is now sent in parts (several bundles) or held
  // apart (one).
  static bool splitsNow(const ZIVUploadAnswerRule& rule, int32_t spacedFailures);
};
