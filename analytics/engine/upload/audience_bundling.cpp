/*
 * Adapts the audience evaluator to the hooks that bundling and the configuration fetch call. Each
 * method forwards to the shared ZIVAudience it was built with, turning reference and
 * shared-pointer arguments into the raw pointers the evaluator takes and wrapping its
 * out-parameter result.
 */
#include "analytics/engine/upload/audience_bundling.h"

#include "analytics/audiences/audience.h"
#include "analytics/audiences/audience_timestamps_cache.h"

ZIVAudienceBundlingHooks::ZIVAudienceBundlingHooks(std::shared_ptr<ZIVAudience> audience)
    : audience_(std::move(audience)) {}

std::shared_ptr<ZIVAudienceTimestampsCache> ZIVAudienceBundlingHooks::makeTimestampsCache() {
  return std::make_shared<ZIVAudienceTimestampsCache>();
}

void ZIVAudienceBundlingHooks::clearEvaluationResultsForSessionScopedFilters() {
  // A failure is logged by the evaluator; the bundle is built regardless.
  (void)audience_->clearEvaluationResultsForSessionScopedFilters();
}

bool ZIVAudienceBundlingHooks::evaluateFiltersForNanoUserProperty(
    const APMPBUserAttribute& property, const std::shared_ptr<ZIVAudienceTimestampsCache>& cache,
    std::optional<double> evaluationTime) {
  return audience_->evaluateFiltersForNanoUserProperty(&property, cache.get(), evaluationTime);
}

bool ZIVAudienceBundlingHooks::evaluateFiltersForEvent(
    const ZIVEvent& event, const ZIVEventAggregates& aggregates,
    const std::shared_ptr<ZIVAudienceTimestampsCache>& cache) {
  return audience_->evaluateFiltersForEvent(event, &aggregates, cache.get());
}

// The leaves come back through the evaluator's out-parameter. A false return becomes nullopt,
// which addSharedParts treats as a failed pass, so an empty vector still means success with
// nothing to send.
std::optional<std::vector<fnd::Data>> ZIVAudienceBundlingHooks::resultsForBundling(
    size_t roomBytes, int64_t* dropped, size_t* usedBytes) {
  std::vector<fnd::Data> leaves;
  if (!audience_->encodedResultsForBundling(&leaves, dropped, roomBytes, usedBytes)) {
    return std::nullopt;
  }
  return leaves;
}

bool ZIVAudienceBundlingHooks::updateAudiences(const fnd::Array& audiences) {
  return audience_->updateAudiences(audiences);
}
