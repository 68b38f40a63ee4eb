// ZIVMeasurementDatabaseSettings: the database limits the engine hands to its database.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "analytics/storage/database.h"
#include "platform/dispatch/annotated_mutex.h"

// The database's limits: the defaults until the server settings exist, then theirs. Held weakly:
// the server settings hold the database.
class ZIVMeasurementDatabaseSettings : public ZIVDatabaseSettings {
 public:
  void setTarget(std::weak_ptr<const ZIVDatabaseSettings> target) {
    dispatch::MutexLock lock(mu_);
    target_ = std::move(target);
  }
  int64_t maxEventsStored() const override {
    auto t = target();
    return t ? t->maxEventsStored() : ZIVDatabaseSettings::maxEventsStored();
  }
  double maxQueueTime() const override {
    auto t = target();
    return t ? t->maxQueueTime() : ZIVDatabaseSettings::maxQueueTime();
  }
  double databaseDeleteStaleBundlesInterval() const override {
    auto t = target();
    return t ? t->databaseDeleteStaleBundlesInterval()
             : ZIVDatabaseSettings::databaseDeleteStaleBundlesInterval();
  }

 private:
  std::shared_ptr<const ZIVDatabaseSettings> target() const {
    dispatch::MutexLock lock(mu_);
    return target_.lock();
  }
  mutable dispatch::Mutex mu_;
  std::weak_ptr<const ZIVDatabaseSettings> target_ GUARDED_BY(mu_);
};
