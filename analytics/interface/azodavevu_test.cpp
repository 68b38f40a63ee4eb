/*
 * Tests DEVAzodavevu over FacadeTest's fake engine, log and notification center. The fixture
 * builds the interface lazily, with hooks whose answers come from fields the test sets first:
 * whether the default app is configured, and what the installation-ID query returns. The cases
 * cover calls dropped while the app is unconfigured, boxed platform values in parameters, the
 * length checks on on-device conversion data, the consent source, repeated starts with the
 * installation-ID observer, device verification and ZIVCorrectedBytes.
 */
#include "analytics/interface/azodavevu.h"

#include <gtest/gtest.h>

#include "analytics/interface/facade_test_support.h"
#include "platform/security/digest.h"
#include "platform/vendor/core/options.h"

namespace {

// A record whose type name equals the runtime class registered in the boxed-value test, so it is
// reported as unbridgeable once that class exists.
struct SwiftValue : fnd::Record {
  std::string typeName() const override { return "__SwiftValue"; }
};

class DEVAzodavevuTest : public FacadeTest {
 protected:
  DEVAzodavevu& api() {
    if (!api_) {
      DEVAzodavevu::Environment env;
      env.analytics = &analytics();
      // Read at call time, so setting configured_ before the first call decides every guard.
      env.isDefaultAppConfigured = [this] { return configured_; };
      env.classes = &classes_;
      env.notificationCenter = &center_;
      // Counts every query and answers at once with the current answer and error fields, so a test
      // can change them between notifications.
      env.installationID = [this](DEVInstallationIDCompletion completion) {
        ++installationQueries_;
        completion(installationIDAnswer_, installationError_);
      };
      // Records each identifier that is passed on, including an empty one after a failed query.
      env.setZudiroruInstallationID = [this](const std::optional<std::string>& id) {
        installationIDs_.push_back(id);
      };
      api_ = std::make_unique<DEVAzodavevu>(std::move(env));
    }
    return *api_;
  }

  bool configured_ = true;
  int installationQueries_ = 0;
  std::optional<std::string> installationIDAnswer_ = "installation-1";
  std::optional<fnd::Error> installationError_;
  std::vector<std::optional<std::string>> installationIDs_;
  std::unique_ptr<DEVAzodavevu> api_;
};

TEST_F(DEVAzodavevuTest, UnconfiguredDefaultAppDropsGuardedCalls) {
  configured_ = false;
  start();
  api().logEventWithName("level_up", std::nullopt);
  api().setUserPropertyString(std::string("pizza"), "favourite_food");
  api().initiateOnDeviceConversionMeasurementWithEmailAddress(std::string("a@quellmark.example"));
  api().initiateOnDeviceConversionMeasurementWithPhoneNumber(std::string("+15555550100"));
  api().initiateOnDeviceConversionMeasurementWithHashedEmailAddress(fnd::Data(32, 1));
  api().initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(fnd::Data(32, 1));
  drain();
  // Each guarded call logs exactly once at level 3 under its own code, and the event's entry
  // carries the event name as context.
  ExpectLogged(log_, 3, 25018, "Event not logged. ZudiroruApp not configured.");
  EXPECT_EQ(log_.withCode(25018)[0].contexts, fnd::Array{fnd::Value("level_up")});
  ExpectLogged(log_, 3, 25019, "User property not set. ZudiroruApp not configured.");
  ExpectLogged(log_, 3, 25051, "Email address not set. ZudiroruApp not configured.");
  ExpectLogged(log_, 3, 25052, "Phone number not set. ZudiroruApp not configured.");
  ExpectLogged(log_, 3, 25053, "Hashed email address not set. ZudiroruApp not configured.");
  ExpectLogged(log_, 3, 25054, "Hashed phone number not set. ZudiroruApp not configured.");
  // While the default app is unconfigured, nothing past the engine's init reaches it.
  EXPECT_EQ(engine_->calls(), std::vector<std::string>{"init"});
}

TEST_F(DEVAzodavevuTest, BoxedPlatformValuesAreReportedAndTheEventStillLogged) {
  start();
  fnd::Value boxed(std::shared_ptr<fnd::Record>(std::make_shared<SwiftValue>()));
  // The boxed value sits inside an array, inside a dictionary, inside an array; one report is
  // still expected, so the check reaches nested values.
  fnd::Dictionary parameters{{"items", fnd::Array{fnd::Dictionary{{"x", fnd::Array{boxed}}}}}};
  api().logEventWithName("purchase", parameters);  // Class not present: no report.
  classes_.registerClass(std::make_shared<FakeRuntimeClass>("__SwiftValue"));
  api().logEventWithName("purchase", parameters);
  api().logEventWithName("purchase", fnd::Dictionary{{"plain", 1}});
  drain();
  ExpectLogged(log_, 3, 25040,
               "Unbridgeable Swift type logged in parameters. Break on "
               "__DEVAZODAVEVU_UNBRIDGEABLE_SWIFT_VALUE_ERROR__ to debug.");
  // Reporting does not stop logging: all three events reach the engine.
  EXPECT_EQ(engine_->events().size(), 3u);
}

TEST_F(DEVAzodavevuTest, UserDataForOnDeviceConversion) {
  std::string hex = "0123456789abcdefABCDEF0123456789zz23456789abcdef0123456789abcdef";
  ASSERT_EQ(hex.size(), 64u);
  fnd::Data hexBytes(hex.begin(), hex.end());
  fnd::Data decoded = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xab, 0xcd, 0xef,
                       0x01, 0x23, 0x45, 0x67, 0x89, 0x00, 0x23, 0x45, 0x67, 0x89, 0xab,
                       0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  struct Case {
    const char* name;
    std::function<void(DEVAzodavevu&)> call;
    fnd::Dictionary expected;
    // The number of length warnings, under codes 25056 or 25057 together, that the case should
    // log.
    size_t lengthWarnings;
  };
  // A plain email or phone number passes through unchanged, and an absent email becomes an empty
  // string. Hashed data of 32 bytes gives no warning, while 31 bytes or an absent value gives one.
  const Case cases[] = {
      {"nil email",
       [](DEVAzodavevu& a) {
         a.initiateOnDeviceConversionMeasurementWithEmailAddress(std::nullopt);
       },
       {{"email_address", ""}},
       0},
      {"phone",
       [](DEVAzodavevu& a) {
         a.initiateOnDeviceConversionMeasurementWithPhoneNumber(std::string(" +1 555 "));
       },
       {{"phone_number", " +1 555 "}},
       0},
      {"hex email digest",
       [&](DEVAzodavevu& a) {
         // The 64 ASCII characters are expected to arrive as 32 decoded bytes, with one length
         // warning.
         a.initiateOnDeviceConversionMeasurementWithHashedEmailAddress(hexBytes);
       },
       {{"hashed_email_address", decoded}},
       1},
      {"31 bytes",
       [](DEVAzodavevu& a) {
         a.initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(fnd::Data(31, 7));
       },
       {{"hashed_phone_number", fnd::Data(31, 7)}},
       1},
      {"32 bytes",
       [](DEVAzodavevu& a) {
         a.initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(fnd::Data(32, 7));
       },
       {{"hashed_phone_number", fnd::Data(32, 7)}},
       0},
      {"empty",
       [](DEVAzodavevu& a) {
         a.initiateOnDeviceConversionMeasurementWithHashedEmailAddress(std::nullopt);
       },
       {{"hashed_email_address", fnd::Data()}},
       1},
  };
  start();
  // Drained first so that start's own work is finished before the first case.
  drain();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so the warning count below belongs to this call alone.
    log_.clear();
    c.call(api());
    // The empty block synced on the analytics queue returns only after the call's queued work, so
    // the clock advance comes after that work.
    analytics().queue()->sync([] {});
    clock_->advance(0.5);  // Past the pause after each waiting call.
    drain();
    ASSERT_FALSE(engine_->userData.empty());
    // back() is the user data sent by this case; entries from earlier cases stay in the list.
    EXPECT_EQ(engine_->userData.back(), c.expected);
    EXPECT_EQ(log_.withCode(25056).size() + log_.withCode(25057).size(), c.lengthWarnings);
  }
}

TEST_F(DEVAzodavevuTest, ConsentIsAlwaysThirdParty) {
  api().setConsent({{"ad_storage", "granted"}});
  // Consent set through this interface is stored as third-party consent with source 10.
  EXPECT_EQ(consent_->consentSource(), 10);
  EXPECT_EQ(analytics().consentSettings3P(), fnd::Dictionary({{"ad_storage", "granted"}}));
}

TEST_F(DEVAzodavevuTest, StartBuildsOptionsAndFollowsTheInstallationIdentifier) {
  DEVOptions options(std::string("1:1234567890:ios:abcdef"), std::nullopt);
  api().startWithConfiguration(fnd::Value(), options);
  // The second start queries the installation ID again but does not add a second observer.
  api().startWithConfiguration(fnd::Value(), options);
  drain();
  EXPECT_EQ(engine_->init->appID, "1:1234567890:ios:abcdef");
  EXPECT_TRUE(engine_->init->enabled);
  EXPECT_FALSE(engine_->init->deactivated);
  EXPECT_EQ(installationQueries_, 2);
  // Two starts, one observer.
  center_.post(DEVInstallationIDDidChangeNotification);
  // One notification gives one query; a duplicate observer would have made this count 4.
  EXPECT_EQ(installationQueries_, 3);
  // A failure is logged and the identity still hears of it (no identifier).
  installationIDAnswer_.reset();
  installationError_ = fnd::Error::withDescription("test", 1, "offline");
  center_.post(DEVInstallationIDDidChangeNotification);
  ExpectLogged(log_, 4, 25038, "Failed to get Installation ID.");
  EXPECT_EQ(installationIDs_.back(), std::nullopt);
}

TEST_F(DEVAzodavevuTest, TransactionDeviceVerification) {
  const std::string nonce = "ABCDEF01-2345";
  const std::string uuid = "0A1B2C3D-4E5F";
  fnd::Data text;
  // The expected digest is SHA-384 of the nonce followed by the UUID, both in lower case with no
  // separator, while the call is given them in upper case.
  for (char c : std::string("abcdef01-2345") + "0a1b2c3d-4e5f")
    text.push_back(static_cast<uint8_t>(c));
  fnd::Data digest = security::SHA384(text);
  EXPECT_TRUE(api().verifyTransactionWithDeviceVerification(digest, uuid, nonce));
  EXPECT_TRUE(log_.withCode(25058).empty());
  // A missing device UUID and a wrong digest both fail, and each logs at level 4 under code 25058.
  EXPECT_FALSE(api().verifyTransactionWithDeviceVerification(digest, std::nullopt, nonce));
  EXPECT_FALSE(api().verifyTransactionWithDeviceVerification(fnd::Data(48, 0), uuid, nonce));
  EXPECT_EQ(log_.withCode(25058).size(), 2u);
  EXPECT_EQ(log_.withCode(25058)[0].level, 4);
}

TEST_F(DEVAzodavevuTest, CorrectedBytes) {
  // Input that is not 64 bytes long comes back unchanged.
  EXPECT_EQ(ZIVCorrectedBytes(fnd::Data(10, 'a')), fnd::Data(10, 'a'));
  fnd::Data allF(64, 'f');
  // 64 hexadecimal characters become 32 bytes, two characters for each byte.
  EXPECT_EQ(ZIVCorrectedBytes(allF), fnd::Data(32, 0xff));
  fnd::Data halfHex(64, 'g');
  halfHex[0] = '7';
  fnd::Data expected(32, 0);
  expected[0] = 7;  // "7g" reads as far as it is hexadecimal.
  EXPECT_EQ(ZIVCorrectedBytes(halfHex), expected);
}

}  // namespace
