/*
 * Builds the ExperimentRequest from SDK properties registered on a builder, plus a description of
 * the running application. addSDKProperty stores properties by name in a dictionary. request()
 * turns each one into a ClientProperty message when it yields one, and attaches an AppProperty
 * that appProperty() builds fresh on every call. sharedInstance hands out one builder for the
 * whole process.
 */
#include "analytics/config/experiments/experiment_request_builder.h"

#include "analytics/config/experiments/experiments_manager.h"
#include "analytics/config/experiments/experiments_monitor.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/locale.h"
#include "platform/foundation/text.h"
#include "platform/vendor/utilities/app_environment_util.h"

namespace {

constexpr const char* kPlatform = "macos";

// Wraps a message as a record value so it can go into the fnd::Array that NANOSetArray takes.
fnd::Value MessageValue(const std::shared_ptr<NANOMessageBase>& message) {
  return fnd::Value(std::static_pointer_cast<fnd::Record>(message));
}

}  // namespace

const std::shared_ptr<APMEExperimentRequestBuilder>&
APMEExperimentRequestBuilder::sharedInstance() {
  // The shared_ptr is made with new and never deleted, so the reference handed out stays valid
  // even while statics are destroyed at exit.
  static const std::shared_ptr<APMEExperimentRequestBuilder>& builder =
      *new std::shared_ptr<APMEExperimentRequestBuilder>(
          std::make_shared<APMEExperimentRequestBuilder>());
  return builder;
}

void APMEExperimentRequestBuilder::addSDKProperty(
    const std::shared_ptr<APMESDKProperty>& property) {
  if (!property) {
    APMELog(ZIVLogLevel::kSilentMonitoredError, 880000, "Cannot add an empty SDK property.");
    return;
  }
  // The name is the key, so a second property of the same name replaces the first.
  properties_.setObject(property, property->name());
}

std::shared_ptr<APMPBAppProperty> APMEExperimentRequestBuilder::appProperty() {
  auto app = APMPBAppProperty::initWithBuffer(nullptr);
  if (!app) return nullptr;
  NANOSetString(app.get(), APMPBAppProperty::kPlatform, fnd::Value(kPlatform));
  std::vector<std::string> languages = fnd::PreferredLanguages();
  if (!languages.empty()) {
    // Only the first preferred language is sent, lower-cased: de-CH becomes de-ch.
    NANOSetString(app.get(), APMPBAppProperty::kLanguage, fnd::Value(fnd::ToLower(languages[0])));
  }
  const std::string bundleID = fnd::Bundle::mainBundle().bundleIdentifier();
  if (!bundleID.empty()) {
    NANOSetString(app.get(), APMPBAppProperty::kBundleId, fnd::Value(bundleID));
  }
  NANOSetBool(app.get(), APMPBAppProperty::kIsFromAppStore,
              RVLAppEnvironmentUtil::isFromAppStore() ? 1 : 0);
  NANOSetInt64(app.get(), APMPBAppProperty::kSdkVersion, APMEManager::version());
  return app;
}

std::shared_ptr<APMPBExperimentRequest> APMEExperimentRequestBuilder::request() const {
  auto request = APMPBExperimentRequest::initWithBuffer(nullptr);
  if (!request) return nullptr;
  fnd::Array clients;
  for (const auto& property : properties_.allValues()) {
    // A property whose proto() is null is left out; the tests show this for one with no diversion
    // key.
    if (auto client = property->proto()) clients.push_back(MessageValue(client));
  }
  // The field is set only when there are clients, so a request with none has no client_properties
  // field at all.
  if (!clients.empty())
    NANOSetArray(request.get(), APMPBExperimentRequest::kClientProperties, &clients);
  if (auto app = appProperty()) {
    NANOSetMessage(request.get(), APMPBExperimentRequest::kAppProperty, app.get());
  }
  return request;
}
