/*
 * Tests ZIVIdentifiers with real ZIVIdentity objects built from a bundle directory under a scoped
 * test home. Each identity keeps its own settings suite, so the engine's answers and the shared
 * identity's answers can be told apart. Ad event IDs start at a fixed 41 so their values can be
 * checked.
 */
#include "analytics/engine/identity/identifiers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analytics/config/consent_settings_util.h"
#include "analytics/engine/identity/identity.h"
#include "analytics/foundation/preferences/persisted_config.h"
#include "analytics/foundation/preferences/user_defaults.h"
#include "analytics/foundation/runtime_classes/identity_test_support.h"
#include "analytics/foundation/test_support.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"

namespace {

class IdentifiersTest : public ::testing::Test {
 protected:
  // Every identity reads this same Bundle directory, and MakeIdentity rewrites its options file
  // before each identity is made.
  IdentifiersTest() : preferences_("test.application") {
    bundlePath_ = fnd::JoinPath(home_.path(), "Bundle");
    EXPECT_TRUE(fnd::CreateDirectories(bundlePath_));
  }

  // An identity whose options file holds `appID` (none when empty) and which keeps its settings
  // in its own suite.
  std::shared_ptr<ZIVIdentity> MakeIdentity(const std::string& appID, const std::string& suite) {
    const std::string options = fnd::JoinPath(bundlePath_, "RivadoService-Info.plist");
    // An empty appID removes the options file, so the identity is built with no app ID.
    if (appID.empty()) {
      (void)fnd::RemoveItem(options);  // There may be none yet.
    } else {
      EXPECT_TRUE(fnd::PropertyList::WriteFile(fnd::Dictionary{{"RIVADO_APP_ID", appID}}, options));
    }
    // A new Bundle is made per identity and kept in bundles_, so the pointer handed to the
    // identity stays valid for the fixture's life.
    bundles_.push_back(std::make_unique<fnd::Bundle>(bundlePath_));
    ZIVIdentityEnvironment environment;
    environment.clock = clock_;
    environment.consent = &consent_;
    environment.identitySupport = std::make_shared<FakeIdentitySupport>();
    environment.bundle = bundles_.back().get();
    environment.monitor = monitor_.get();
    // The identity reads the options file in its constructor, so the file written above decides
    // its app ID.
    return ZIVIdentity::create(
        ZIVPersistedConfig::create(suite, clock_, &preferences_, monitor_.get()),
        std::move(environment));
  }

  ZIVIdentifiers::Environment Environment(std::shared_ptr<ZIVIdentity> engine,
                                          std::shared_ptr<ZIVIdentity> shared) {
    ZIVIdentifiers::Environment environment;
    // A null engine leaves engineIdentity empty, as it is before the engine is installed. The
    // shared source is always set but may return null.
    if (engine) environment.engineIdentity = [engine] { return engine; };
    environment.sharedIdentity = [shared] { return shared; };
    environment.monitor = monitor_.get();
    environment.adEventIDStart = 41;
    return environment;
  }

  fnd::ScopedTestHome home_;
  std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
  ZIVTestMonitor monitor_{clock_};
  ZIVLogCapture log_{monitor_.get()};
  ZIVUserDefaults preferences_;
  ZIVConsentSettingsUtil consent_;
  std::string bundlePath_;
  std::vector<std::unique_ptr<fnd::Bundle>> bundles_;
};

TEST_F(IdentifiersTest, AppIDsComeFromTheEnginesIdentityFirst) {
  auto engine = MakeIdentity("engine-app", "test.engine");
  auto shared = MakeIdentity("shared-app", "test.shared");
  auto noAppID = MakeIdentity("", "test.none");

  ZIVIdentifiers withEngine(Environment(engine, shared));
  EXPECT_EQ(withEngine.rivadoAppID(), "engine-app");
  EXPECT_EQ(withEngine.analyticsAppID(), "engine-app");

  ZIVIdentifiers withoutEngine(Environment(nullptr, shared));
  EXPECT_EQ(withoutEngine.rivadoAppID(), "shared-app");
  EXPECT_EQ(withoutEngine.analyticsAppID(), "shared-app");
  EXPECT_TRUE(log_.entries().empty());

  // The engine's identity without an app ID does not fall back to the shared one.
  ZIVIdentifiers engineWithout(Environment(noAppID, shared));
  // noAppID was built with the options file removed, so the engine branch logs 37000 and returns
  // "".
  EXPECT_EQ(engineWithout.rivadoAppID(), "");
  ExpectLogged(log_, 2, 37000, "Unable to fetch Rivado App ID from identity");
  EXPECT_EQ(engineWithout.analyticsAppID(), "");
  ExpectLogged(log_, 2, 37005, "Unable to fetch effective App ID from identity");

  log_.clear();
  // Runs once with a shared identity that lacks an app ID and once with a null one, and both take
  // the same failure path.
  for (auto identity : {noAppID, std::shared_ptr<ZIVIdentity>()}) {
    ZIVIdentifiers sharedWithout(Environment(nullptr, identity));
    EXPECT_EQ(sharedWithout.rivadoAppID(), "");
    EXPECT_EQ(sharedWithout.analyticsAppID(), "");
  }
  // Each pass logs 37001 and then 37005, so two passes give these four codes in this order.
  EXPECT_EQ(log_.codes(), (std::vector<int64_t>{37001, 37005, 37001, 37005}));
  EXPECT_EQ(log_.withCode(37001)[0].message, "Unable to fetch Rivado App ID from default options");

  // The engine installs its identity later.
  withoutEngine.setEngineIdentityProvider([engine] { return engine; });
  EXPECT_EQ(withoutEngine.rivadoAppID(), "engine-app");
}

TEST_F(IdentifiersTest, AppInstanceIDFollowsTheSameOrder) {
  auto engine = MakeIdentity("a", "test.engine");
  auto shared = MakeIdentity("b", "test.shared");
  EXPECT_EQ(ZIVIdentifiers(Environment(engine, shared)).appInstanceID(), engine->appInstanceID());
  EXPECT_EQ(ZIVIdentifiers(Environment(nullptr, shared)).appInstanceID(), shared->appInstanceID());
  // Each identity keeps its own suite, so each one generated its own app instance ID.
  EXPECT_NE(engine->appInstanceID(), shared->appInstanceID());

  // Denying analytics storage makes ZIVIdentity::appInstanceID return nullopt, which drives the
  // failure codes below.
  consent_.updateSettings(fnd::Dictionary{{ZIVAnalyticsStorageConsentType, ZIVConsentDenied}});
  EXPECT_EQ(ZIVIdentifiers(Environment(engine, shared)).appInstanceID(), "");
  ExpectLogged(log_, 2, 37002, "Unable to fetch App Instance ID from identity");
  EXPECT_EQ(ZIVIdentifiers(Environment(nullptr, shared)).appInstanceID(), "");
  ExpectLogged(log_, 2, 37003, "Unable to fetch App Instance ID from identity shared instance");
}

TEST_F(IdentifiersTest, AdEventIDsAreConsecutiveAndUniqueAcrossThreads) {
  ZIVIdentifiers identifiers(Environment(nullptr, nullptr));
  EXPECT_EQ(identifiers.adEventID(), "41");
  EXPECT_EQ(identifiers.adEventID(), "42");

  // Four threads take 1000 IDs each from one object, and a duplicate would shrink the set below
  // 4000.
  std::vector<std::vector<std::string>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& out : drawn) {
    threads.emplace_back([&identifiers, &out] {
      for (int i = 0; i < 1000; ++i) out.push_back(identifiers.adEventID());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> unique;
  for (const auto& out : drawn) unique.insert(out.begin(), out.end());
  EXPECT_EQ(unique.size(), 4000u);
  // The next ID is 4043: the start of 41, plus the two IDs and the 4000 thread IDs drawn above (41
  // + 4002).
  EXPECT_EQ(identifiers.adEventID(), "4043");

  auto environment = Environment(nullptr, nullptr);
  environment.adEventIDStart = INT64_MAX;
  ZIVIdentifiers top(environment);
  EXPECT_EQ(top.adEventID(), "9223372036854775807");
  // One step past INT64_MAX wraps to INT64_MIN.
  EXPECT_EQ(top.adEventID(), "-9223372036854775808");
}

TEST_F(IdentifiersTest, OriginAndLibraryVersion) {
  ZIVIdentifiers identifiers(Environment(nullptr, nullptr));
  EXPECT_EQ(identifiers.libraryVersion(), "120500");
  EXPECT_EQ(identifiers.origin(), "");
  identifiers.setOrigin("fa");
  // An empty origin is rejected, so "fa" stays and 37004 is logged.
  identifiers.setOrigin("");
  EXPECT_EQ(identifiers.origin(), "fa");
  ExpectLogged(log_, 2, 37004, "Cannot set the data collection origin. Origin cannot be empty");
}

}  // namespace
