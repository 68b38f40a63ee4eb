// Helpers of the tests of consent as a user gives it from outside: the app's setConsent call, a
// consent platform's values in the application's preferences, launches that make no consent call
// of their own, and what the uploads carry of it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/proto/messages.h"
#include "platform/foundation/property_list.h"
#include "tools/collector/host_life_test_support.h"
#include "tools/collector/host_reset_test_support.h"

namespace {

constexpr const char* kAdStorage = "adStorageConsentGranted";
constexpr const char* kAnalyticsStorage = "analyticsStorageConsentGranted";
constexpr const char* kAdPersonalization = "adPersonalizationSignalsConsentGranted";
constexpr const char* kAdUserData = "adUserDataConsentGranted";
constexpr const char* kCoreInitialize =
    R"({"send": "dev.flutter.pigeon.zudiroru_core_platform_interface.ZudiroruCoreHostApi.initializeCore", "message": null})";

// Consent types and statuses as the configuration numbers them.
constexpr int32_t kAdStorageType = 1;
constexpr int32_t kAdUserDataType = 3;
constexpr int32_t kAdPersonalizationType = 4;
constexpr int32_t kGranted = 1;
constexpr int32_t kDenied = 2;

struct DefaultEntry {
  int32_t type;
  int32_t status;
};
struct Delegation {
  int32_t type;
  int32_t delegatedTo;
};

// What the service decides of consent in its configuration.
struct ServedConsent {
  std::vector<DefaultEntry> defaults;
  std::vector<Delegation> delegations;
  std::vector<DefaultEntry> regional;
  std::vector<std::string> services;
  bool dmaRegion = false;
};

// A configuration for this app with `settings`, carrying `served` as its consent configuration.
inline fnd::Data ConfigWithConsent(
    const ServedConsent& served,
    const std::vector<std::pair<std::string, std::string>>& settings = {}) {
  auto config = rc_test::Config(kAppID, settings);
  auto entries = [](const std::vector<DefaultEntry>& given) {
    fnd::Array items;
    for (const DefaultEntry& e : given) {
      auto entry = APMPBConsentDefaultEntry::initWithBuffer(nullptr);
      NANOSetInt32(entry.get(), APMPBConsentDefaultEntry::kConsentType, e.type);
      NANOSetInt32(entry.get(), APMPBConsentDefaultEntry::kConsentStatus, e.status);
      items.push_back(rc_test::Record(entry));
    }
    return items;
  };
  fnd::Array defaults = entries(served.defaults);
  fnd::Array regional = entries(served.regional);
  fnd::Array delegations;
  for (const Delegation& d : served.delegations) {
    auto entry = APMPBConsentDelegationEntry::initWithBuffer(nullptr);
    NANOSetInt32(entry.get(), APMPBConsentDelegationEntry::kConsentType, d.type);
    NANOSetInt32(entry.get(), APMPBConsentDelegationEntry::kDelegatedType, d.delegatedTo);
    delegations.push_back(rc_test::Record(entry));
  }
  fnd::Array services;
  for (const std::string& name : served.services) {
    auto entry = APMPBCorePlatformServiceEntry::initWithBuffer(nullptr);
    NANOSetString(entry.get(), APMPBCorePlatformServiceEntry::kService, fnd::Value(name));
    services.push_back(rc_test::Record(entry));
  }
  auto consent = APMPBConsentConfig::initWithBuffer(nullptr);
  NANOSetArray(consent.get(), APMPBConsentConfig::kConsentDefaults, &defaults);
  NANOSetArray(consent.get(), APMPBConsentConfig::kConsentDelegations, &delegations);
  NANOSetArray(consent.get(), APMPBConsentConfig::kCorePlatformServices, &services);
  NANOSetArray(consent.get(), APMPBConsentConfig::kRegionalDefaults, &regional);
  NANOSetBool(consent.get(), APMPBConsentConfig::kDmaRegion, served.dmaRegion);
  NANOSetMessage(config.get(), APMPBMeasurementConfig::kConsentConfig, consent.get());
  return *config->protoBuffer();
}

// Consent as the app's setConsent call gives it: each given type granted or denied.
inline Json Consent(std::initializer_list<std::pair<const char*, bool>> granted) {
  Json consent = Json::object();
  for (const auto& [type, value] : granted) consent[type] = value;
  return Analytics("setConsent", Json::array({consent}));
}

// The integer value of the user property `name` in a bundle (nullopt when it has none).
inline std::optional<int64_t> IntProperty(const Json& bundle, const std::string& name) {
  const Json value = UserProperty(bundle, name);
  if (!value.is_number_integer()) return std::nullopt;
  return value.get<int64_t>();
}

// The application's own preferences (its bundle identifier is the preference domain), where a
// consent platform (CMP) writes.
inline std::string ApplicationPreferences(const std::string& hostHome) {
  return hostHome + "/Preferences/com.example.quellmark.plist";
}

// The TCF values a CMP leaves in the application's preferences: gdpr applies, advertiser consent
// mode on, policy version 4, purposes 1 to 10 consented and with legitimate interest, and vendor
// 755 consented (every type it speaks for granted: ad storage, ad user data, ad personalisation)
// or not (all of them denied). `restrictionOfPurposeOne`, a restriction type character (0 for
// none), restricts purpose 1 for vendor 755.
inline fnd::Dictionary CMPValues(bool vendorConsented, char restrictionOfPurposeOne = 0) {
  // The TCF bit strings address vendor 755 at index 754.
  constexpr size_t kVendorBits = 755;
  std::string vendors(kVendorBits, '1');
  if (!vendorConsented) vendors[kVendorBits - 1] = '0';
  fnd::Dictionary values{{"IABTCF_gdprApplies", fnd::Value::Int64(1)},
                         {"IABTCF_EnableAdvertiserConsentMode", fnd::Value::Int64(1)},
                         {"IABTCF_CmpSdkID", fnd::Value::Int64(300)},
                         {"IABTCF_PolicyVersion", fnd::Value::Int64(4)},
                         {"IABTCF_PurposeConsents", "1111111111"},
                         {"IABTCF_PurposeLegitimateInterests", "1111111111"},
                         {"IABTCF_VendorConsents", vendors},
                         {"IABTCF_VendorLegitimateInterests", vendors}};
  if (restrictionOfPurposeOne != 0) {
    std::string restrictions(kVendorBits, '3');
    restrictions[kVendorBits - 1] = restrictionOfPurposeOne;
    values.set(fnd::Value("IABTCF_PublisherRestrictions1"), fnd::Value(restrictions));
  }
  return values;
}

// Writes `values` as the CMP's, into the application's preferences (the program is not running).
inline void WriteCMPValues(const std::string& hostHome, const fnd::Dictionary& values) {
  fs::create_directories(hostHome + "/Preferences");
  ASSERT_TRUE(fnd::PropertyList::WriteFile(values, ApplicationPreferences(hostHome)));
}

inline void WriteCMPValues(const std::string& hostHome, bool vendorConsented) {
  WriteCMPValues(hostHome, CMPValues(vendorConsented));
}

inline void WriteDenyingCMPValues(const std::string& hostHome) {
  WriteCMPValues(hostHome, /*vendorConsented=*/false);
}

class HostConsentTest : public HostRoadTest {
 protected:
  // Launches the program without the consent call every other launch makes; `beforeStart` goes to
  // the console before the analytics start. The application bundle is `bundle_` when set.
  std::unique_ptr<Host> LaunchWithoutConsent(const std::vector<std::string>& beforeStart = {}) {
    auto host = std::make_unique<Host>(hostHome_, base_,
                                       home_.path() + "/run" + std::to_string(++runs_) + ".jsonl",
                                       std::vector<std::string>{}, wrapper_, bundle_);
    EXPECT_TRUE(host->started());
    for (const std::string& line : beforeStart) host->Send(line);
    host->Send(kCoreInitialize);
    return host;
  }
  // An application bundle like the source tree's whose Info.plist also holds `values`.
  std::string BundleWithInfo(const fnd::Dictionary& values) {
    const std::string bundle = home_.path() + "/bundle";
    fs::remove_all(bundle);
    fs::create_directories(bundle);
    fs::copy(SourceDir() + "/macos/Runner/Resources", bundle,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    auto info = fnd::PropertyList::ReadFile(bundle + "/Info.plist");
    EXPECT_TRUE(info && info->dictionary());
    if (!info || !info->dictionary()) return "";
    fnd::Dictionary merged = *info->dictionary();
    for (const auto& [key, value] : values) merged.set(key, value);
    EXPECT_TRUE(fnd::PropertyList::WriteFile(merged, bundle + "/Info.plist"));
    return bundle;
  }
  // Starts the next launch on an empty home.
  void FreshHome() {
    fs::remove_all(hostHome_);
    fs::create_directories(hostHome_);
  }
  // Sends each line and waits for its reply before the next, as an app awaiting its calls does.
  static void SendInTurn(Host& host, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      host.Send(line);
      host.Send(R"({"await": "replies"})");
    }
  }
  // The collector's lines from `before` on.
  std::vector<Json> LinesFrom(size_t before) {
    const std::vector<Json> all = Lines();
    return std::vector<Json>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  // Switches the host away and back until answered uploads from `before` on carry `count` events
  // named `name` (bounded).
  bool DriveUntilDelivered(Host& host, size_t before, const std::string& name, size_t count) {
    return DriveUntil(host, [&](const Json&) {
      std::vector<Json> delivered;
      for (size_t i = before; i < lines_.size(); ++i) {
        if (IsUpload(lines_[i]) && lines_[i]["status"] == 204) delivered.push_back(lines_[i]);
      }
      return EventsNamed(delivered, name) >= count;
    });
  }

  // The application bundle of LaunchWithoutConsent (empty: the source tree's).
  std::string bundle_;
};

}  // namespace
