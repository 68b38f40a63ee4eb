/*
 * Keeps one process-wide registry of installed components and component makers, guarded by a
 * single mutex. Installs overlay only non-null members, so later installs replace earlier ones
 * member by member. Reads copy the registry under the lock and finish outside it. For the
 * components, each null member gets its absent class. The makers are taken as a snapshot and
 * joined into one callable.
 */
#include "analytics/engine/core/measurement_components.h"

#include <utility>
#include <vector>

#include "platform/dispatch/annotated_mutex.h"

namespace {

struct Registry {
  dispatch::Mutex mu;
  ZIVMeasurementComponents components GUARDED_BY(mu);
  std::vector<ZIVMeasurementComponentMaker> makers GUARDED_BY(mu);
};

Registry& registry() {
  // Never destroyed: worker queues may still read it at exit.
  static Registry& r = *new Registry;
  return r;
}

// Copies the non-null members of `from` over `into`.
void overlay(ZIVMeasurementComponents& into, const ZIVMeasurementComponents& from) {
  if (from.facade) into.facade = from.facade;
  if (from.uploader) into.uploader = from.uploader;
  if (from.audiences) into.audiences = from.audiences;
  if (from.attribution) into.attribution = from.attribution;
  if (from.sessions) into.sessions = from.sessions;
}

// A member nothing was installed for gets the interface's absent class.
template <typename Absent, typename T>
void fillAbsent(std::shared_ptr<T>& member) {
  if (!member) member = std::make_shared<Absent>();
}

}  // namespace

void ZIVMeasurementInstallComponents(const ZIVMeasurementComponents& components) {
  Registry& r = registry();
  dispatch::MutexLock lock(r.mu);
  overlay(r.components, components);
}

void ZIVMeasurementInstallComponentMaker(ZIVMeasurementComponentMaker maker) {
  // An empty function is dropped here, so the combined maker never calls one.
  if (!maker) return;
  Registry& r = registry();
  dispatch::MutexLock lock(r.mu);
  r.makers.push_back(std::move(maker));
}

ZIVMeasurementComponentMaker ZIVMeasurementInstalledComponentMaker() {
  Registry& r = registry();
  std::vector<ZIVMeasurementComponentMaker> makers;
  {
    dispatch::MutexLock lock(r.mu);
    // The snapshot lets makers run without the lock; makers added after this call are not in the
    // returned callable.
    makers = r.makers;
  }
  return [makers = std::move(makers)](const std::shared_ptr<ZIVMeasurement>& engine) {
    ZIVMeasurementComponents made;
    // A later maker's non-null members replace earlier ones; its null members leave earlier
    // results in place.
    for (const auto& maker : makers) overlay(made, maker(engine));
    return made;
  };
}

ZIVMeasurementComponents ZIVMeasurementInstalledComponents() {
  Registry& r = registry();
  ZIVMeasurementComponents out;
  {
    dispatch::MutexLock lock(r.mu);
    // Absent classes are filled only in this copy; the registry keeps its nulls, so a later
    // install still fills them.
    out = r.components;
  }
  fillAbsent<ZIVAbsentMeasurementFacade>(out.facade);
  fillAbsent<ZIVAbsentMeasurementUploader>(out.uploader);
  fillAbsent<ZIVAbsentMeasurementAudiences>(out.audiences);
  fillAbsent<ZIVAbsentMeasurementAttribution>(out.attribution);
  fillAbsent<ZIVAbsentMeasurementSessions>(out.sessions);
  return out;
}
