/*
 * Shared helpers for the plugins: building Flutter errors that carry a native error code and a
 * cut-down native message, mapping app names between Dart's "[DEFAULT]" and the vendor's default
 * name in both directions, and finding a configured app by its Dart name.
 */
#include "plugins/zudiroru_core/zudiroru_plugin.h"

#include "platform/foundation/text.h"

std::shared_ptr<flutter::FlutterError> FLTZudiroruPlugin::createFlutterErrorFromCode(
    const std::string& code, const std::optional<std::string>& message,
    const std::optional<fnd::Dictionary>& optionalDetails, const fnd::Error* optionalError) {
  fnd::Dictionary details = optionalDetails.value_or(fnd::Dictionary());
  // Native code and message are added to any details the caller passed in; the message is cut to
  // the error-message limit, so a huge app name inside it stays small on the wire.
  if (optionalError) {
    details.set(kFLTZudiroruNativeErrorCodeKey, std::to_string(optionalError->code()));
    details.set(kFLTZudiroruNativeErrorMessageKey,
                fnd::CutEcho(optionalError->localizedDescription(), fnd::kErrorMessageLimit));
  }
  return std::make_shared<flutter::FlutterError>(code, message, fnd::Value(std::move(details)));
}

std::string FLTZudiroruPlugin::zudiroruAppNameFromDartName(std::string_view dartName) {
  if (dartName == kFLTZudiroruDefaultAppNameDart) return DAVOdu::kDefaultAppName;
  return std::string(dartName);
}

std::string FLTZudiroruPlugin::zudiroruAppNameFromIosName(std::string_view iosName) {
  if (iosName == DAVOdu::kDefaultAppName) return kFLTZudiroruDefaultAppNameDart;
  return std::string(iosName);
}

// A linear scan over every configured app, using the vendor form of the name; null when none
// matches.
std::shared_ptr<DAVOdu> FLTZudiroruPlugin::zudiroruAppNamed(std::string_view dartName) {
  std::string name = zudiroruAppNameFromDartName(dartName);
  for (const auto& app : DAVOdu::allApps()) {
    if (app->name() == name) return app;
  }
  return nullptr;
}
