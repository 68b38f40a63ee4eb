/*
 * Maps an upload answer, an HTTP status or none, to one row of a fixed table that says whether the
 * bundles count as delivered, whether their retry count rises, whether back-off starts, when a
 * failed batch splits and whether a lone failing bundle is held apart. ruleFor() tests the named
 * statuses before the ranges, and splitsNow() and startsBackoff() combine a row with the caller's
 * failure count or held-apart state.
 */
#include "analytics/engine/upload/upload_answers.h"

namespace {

using Kind = ZIVUploadAnswerKind;
using Split = ZIVUploadSplit;

// kind, statuses, delivered, raises retry count, starts back-off, split, holds apart.
const std::vector<ZIVUploadAnswerRule> kTable = {
    {Kind::kAccepted, "200, 204", true, false, false, Split::kNever, false},
    {Kind::kBusy, "429, 503", false, true, true, Split::kAfterSpacedFailures, true},
    {Kind::kNoAnswer, "no answer (closed connection, time-out), 408", false, true, false,
     Split::kAfterSpacedFailures, true},
    {Kind::kServiceFault, "5xx but 503; 1xx, 2xx but 200 and 204", false, true, false,
     Split::kAfterSpacedFailures, true},
    {Kind::kPathFault, "3xx, 401, 403, 404, every 4xx not named elsewhere", false, true, false,
     Split::kAfterSpacedFailures, true},
    {Kind::kBodyRefused, "400, 413, 415, 422", false, true, false, Split::kAtOnce, true},
};

// Linear search over the rows; the fallback is reached only for a kind that has no row.
const ZIVUploadAnswerRule& Row(Kind kind) {
  for (const ZIVUploadAnswerRule& rule : kTable) {
    if (rule.kind == kind) return rule;
  }
  return kTable.front();  // Unreachable: every kind has its row.
}

}  // namespace

const std::vector<ZIVUploadAnswerRule>& ZIVUploadAnswers::table() { return kTable; }

const ZIVUploadAnswerRule& ZIVUploadAnswers::ruleFor(std::optional<int64_t> status) {
  if (!status || *status == 0 || *status == 408) return Row(Kind::kNoAnswer);
  const int64_t code = *status;
  if (code == 200 || code == 204) return Row(Kind::kAccepted);
  if (code == 429 || code == 503) return Row(Kind::kBusy);
  if (code == 400 || code == 413 || code == 415 || code == 422) return Row(Kind::kBodyRefused);
  // Order decides: 413 matched above as kBodyRefused, while 418 lands here as kPathFault; 1xx,
  // other 2xx, 5xx and negatives fall through to kServiceFault.
  if (code >= 300 && code <= 499) return Row(Kind::kPathFault);
  return Row(Kind::kServiceFault);
}

bool ZIVUploadAnswers::splitsNow(const ZIVUploadAnswerRule& rule, int32_t failures) {
  switch (rule.split) {
    case Split::kNever:
      return false;
    case Split::kAtOnce:
      return true;
    case Split::kAfterSpacedFailures:
      // With the constant at 3, failure counts 1 and 2 keep the batch whole and 3 splits it.
      return failures >= kSpacedFailuresBeforeSplit;
  }
  return false;
}

bool ZIVUploadAnswers::startsBackoff(const ZIVUploadAnswerRule& rule, bool heldApartAlone) {
  return rule.startsBackoff && !heldApartAlone;
}
