// ZIVUploadScheduling: when the engine's uploads and settings fetches happen, and the state the
// uploader keeps on the engine between its runs (a request in flight, a suspended upload, the
// bundles being uploaded, a deferred deep link owed after the next settings fetch). The upload
// itself is the uploader component's; this part asks it to re-plan, to upload when the
// application resigns active, and to fetch settings whose blocklist has gone stale.
//
// Thread safety: the flags may be read and written from any thread; every other method runs on
// the worker queue unless it says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

class ZIVMeasurement;
class ZIVMeasurementContext;

class ZIVUploadScheduling {
 public:
  // `engine` is only handed to the uploader component, which works on it; it owns this part.
  ZIVUploadScheduling(ZIVMeasurementContext& context, ZIVMeasurement& engine);
  ZIVUploadScheduling(const ZIVUploadScheduling&) = delete;
  ZIVUploadScheduling& operator=(const ZIVUploadScheduling&) = delete;

  // Re-plans the upload timer (a no-op without an uploader).
  void updateSchedule();
  // Any thread: uploads behind every public call queued so far ("ZIVMeasurement:4122").
  void uploadBehindEarlierCalls();
  // Any thread: with a blocklist in the settings, fetches settings older than a week
  // ("ZIVMeasurement:4069"), unless a request is in flight (23143).
  void refreshSettingsIfBlocklistStale();

  // Any thread.
  bool isNetworkRequestPending() const { return isNetworkRequestPending_.load(); }
  void setIsNetworkRequestPending(bool value) { isNetworkRequestPending_.store(value); }
  double suspendedUploadTimestamp() const { return suspendedUploadTimestamp_.load(); }
  void setSuspendedUploadTimestamp(double value) { suspendedUploadTimestamp_.store(value); }
  bool shouldRequestDeferredDeepLinkAfterConfigFetch() const {
    return shouldRequestDeferredDeepLinkAfterConfigFetch_.load();
  }
  void setShouldRequestDeferredDeepLinkAfterConfigFetch(bool value) {
    shouldRequestDeferredDeepLinkAfterConfigFetch_.store(value);
  }
  // Ids of the bundles of the upload in flight. Worker queue.
  std::vector<int64_t>& uploadingBundleIDs() { return uploadingBundleIDs_; }

 private:
  ZIVMeasurementContext& context_;
  ZIVMeasurement& engine_;

  // Any thread.
  std::atomic<bool> isNetworkRequestPending_{false};
  std::atomic<double> suspendedUploadTimestamp_{0};
  std::atomic<bool> shouldRequestDeferredDeepLinkAfterConfigFetch_{false};

  // Owned by the worker queue.
  std::vector<int64_t> uploadingBundleIDs_;
};
