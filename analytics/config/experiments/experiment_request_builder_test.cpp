/*
 * Tests APMEExperimentRequestBuilder by encoding its request to bytes and decoding it again, so
 * every check sees the encoded form. Each test uses its own builder_ instead of the shared
 * instance. The fixture destructor clears the identity diversion key provider and the language
 * override that tests install, so neither leaks into later tests. The cases cover the AppProperty
 * fields, the need for a diversion key, replacement by name, dynamic custom properties and invalid
 * names.
 */
#include "analytics/config/experiments/experiment_request_builder.h"

#include <gtest/gtest.h>

#include "analytics/config/experiments/experiments_manager.h"
#include "analytics/config/experiments/experiments_test_support.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/locale.h"

namespace {

using apme_test::APMETest;

// A delegate whose dynamic properties overlap the static key b and add c; it also checks that it
// is asked about the expected property.
class DynamicProperties : public APMESDKPropertyDelegate {
 public:
  std::optional<APMECustomProperties> dynamicCustomPropertiesForSDKProperty(
      const APMESDKProperty& property) override {
    EXPECT_EQ(property.name(), "duv_udiredururo");
    return APMECustomProperties{{"b", "dynamic"}, {"c", "3"}};
  }
};

class RequestBuilderTest : public APMETest {
 protected:
  ~RequestBuilderTest() override {
    APMESetIdentityDiversionKeyProvider(nullptr);
    fnd::SetPreferredLanguagesForTesting(std::nullopt);
  }

  // Every property gets the same version and app ID, so only the name and the diversion key differ
  // between cases.
  static std::shared_ptr<APMESDKProperty> Property(const std::string& name,
                                                   const std::string& diversionKey) {
    auto property = APMESDKProperty::initWithName(fnd::Value(name));
    property->setVersion(120500);
    property->setAppID("1:123:ios:abc");
    property->setDiversionKey(diversionKey);
    return property;
  }

  // The request as it goes over the wire, decoded again.
  static std::shared_ptr<APMPBExperimentRequest> Sent(const APMEExperimentRequestBuilder& builder) {
    auto request = builder.request();
    EXPECT_TRUE(request);
    auto bytes = request->protoBuffer();
    EXPECT_TRUE(bytes);
    return APMPBExperimentRequest::initWithBuffer(*bytes);
  }

  // A missing client_properties field reads as an empty array, so callers can test for emptiness
  // directly.
  static fnd::Array Clients(const APMPBExperimentRequest& request) {
    return NANOGetArray(&request, APMPBExperimentRequest::kClientProperties,
                        &APMPBClientProperty::messageClass())
        .value_or(fnd::Array());
  }

  APMEExperimentRequestBuilder builder_;
};

TEST_F(RequestBuilderTest, AppPropertyDescribesThisApplication) {
  // Two languages are set to show that only the first is used, and that it is lower-cased.
  fnd::SetPreferredLanguagesForTesting(std::vector<std::string>{"de-CH", "en"});
  auto request = Sent(builder_);
  auto app = NANOGetMessage<APMPBAppProperty>(request.get(), APMPBExperimentRequest::kAppProperty);
  ASSERT_TRUE(app);
  EXPECT_EQ(NANOGetString(app.get(), APMPBAppProperty::kPlatform), "macos");
  EXPECT_EQ(NANOGetString(app.get(), APMPBAppProperty::kLanguage), "de-ch");
  // Fields 1 and 2 are checked by their raw numbers to show that they are never set.
  EXPECT_FALSE(NANOHasField(app.get(), 1 /* app_property_2 */));
  EXPECT_FALSE(NANOHasField(app.get(), 2 /* app_property_3 */));
  EXPECT_TRUE(NANOHasField(app.get(), APMPBAppProperty::kIsFromAppStore));
  // The installation flag is present even when false, because appProperty always writes it.
  EXPECT_FALSE(NANOGetBool(app.get(), APMPBAppProperty::kIsFromAppStore));
  EXPECT_EQ(NANOGetInt64(app.get(), APMPBAppProperty::kSdkVersion), 10000);
  const std::string bundleID = fnd::Bundle::mainBundle().bundleIdentifier();
  // The bundle identifier depends on the test host, so the expected value comes from the same call
  // the builder makes; an empty identifier must leave the field absent.
  EXPECT_EQ(NANOGetString(app.get(), APMPBAppProperty::kBundleId),
            bundleID.empty() ? std::nullopt : std::optional<std::string>(bundleID));
  // No registered SDK: no client properties at all.
  EXPECT_TRUE(Clients(*request).empty());

  // An empty language list must leave the language field out, not set it to an empty string.
  fnd::SetPreferredLanguagesForTesting(std::vector<std::string>{});
  request = Sent(builder_);
  app = NANOGetMessage<APMPBAppProperty>(request.get(), APMPBExperimentRequest::kAppProperty);
  EXPECT_FALSE(NANOHasField(app.get(), APMPBAppProperty::kLanguage));
}

TEST_F(RequestBuilderTest, ClientPropertiesNeedADiversionKey) {
  // With an empty key and no identity provider, the property yields no ClientProperty and logs
  // 860001.
  builder_.addSDKProperty(Property("no_key", ""));
  EXPECT_TRUE(Clients(*Sent(builder_)).empty());
  ExpectLogged(log_, 1, 860001, "Diversion key is empty");

  // The identity's key stands in for a missing one; an SDK's own key wins.
  APMESetIdentityDiversionKeyProvider([] { return std::string("identity"); });
  builder_.addSDKProperty(Property("own_key", "own"));
  fnd::Array clients = Clients(*Sent(builder_));
  // The earlier no_key property now takes the identity key. Clients come back in name order, and
  // no_key sorts before own_key.
  ASSERT_EQ(clients.size(), 2u);
  auto noKey = clients[0].recordAs<APMPBClientProperty>();
  auto ownKey = clients[1].recordAs<APMPBClientProperty>();
  // The diversion ID is the key, a hyphen and the SDK name: identity plus no_key gives
  // identity-no_key.
  EXPECT_EQ(NANOGetString(noKey.get(), APMPBClientProperty::kDiversionId), "identity-no_key");
  EXPECT_EQ(NANOGetString(ownKey.get(), APMPBClientProperty::kDiversionId), "own-own_key");
  EXPECT_EQ(NANOGetString(ownKey.get(), APMPBClientProperty::kSdkName), "own_key");
  EXPECT_EQ(NANOGetString(ownKey.get(), APMPBClientProperty::kAppId), "1:123:ios:abc");
  EXPECT_EQ(NANOGetInt64(ownKey.get(), APMPBClientProperty::kSdkVersion), 120500);
  // The custom property list is expected to be present and empty when none were set.
  EXPECT_TRUE(NANOGetArray(ownKey.get(), APMPBClientProperty::kCustomProperties,
                           &APMPBCustomProperty::messageClass())
                  ->empty());

  // Adding a property of the same name replaces the earlier one.
  builder_.addSDKProperty(Property("own_key", "other"));
  clients = Clients(*Sent(builder_));
  ASSERT_EQ(clients.size(), 2u);
  // Index 1 is still own_key: the replacement left one entry for that name, now holding the key
  // other.
  EXPECT_EQ(NANOGetString(clients[1].recordAs<APMPBClientProperty>().get(),
                          APMPBClientProperty::kDiversionId),
            "other-own_key");

  log_.clear();
  // A null property is refused at level 2 and nothing is stored.
  builder_.addSDKProperty(nullptr);
  ExpectLogged(log_, 2, 880000, "Cannot add an empty SDK property.");
}

TEST_F(RequestBuilderTest, DynamicCustomPropertiesOverrideStaticOnes) {
  auto property = Property("duv_udiredururo", "key");
  // Static a and b meet dynamic b and c; the expected result keeps static a, takes the dynamic b,
  // adds c, and lists them in key order.
  property->setCustomProperties({{"a", "1"}, {"b", "static"}});
  auto delegate = std::make_shared<DynamicProperties>();
  property->setDelegate(delegate);
  builder_.addSDKProperty(property);
  fnd::Array clients = Clients(*Sent(builder_));
  ASSERT_EQ(clients.size(), 1u);
  fnd::Array custom =
      *NANOGetArray(clients[0].recordAs<APMPBClientProperty>().get(),
                    APMPBClientProperty::kCustomProperties, &APMPBCustomProperty::messageClass());
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& item : custom) {
    auto entry = item.recordAs<APMPBCustomProperty>();
    pairs.emplace_back(*NANOGetString(entry.get(), APMPBCustomProperty::kKey),
                       *NANOGetString(entry.get(), APMPBCustomProperty::kValue));
  }
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{
                       {"a", "1"}, {"b", "dynamic"}, {"c", "3"}}));
}

TEST_F(RequestBuilderTest, PropertyNamesMustBeStrings) {
  // A number is not a valid name, and the log context carries the rejected value 12.
  EXPECT_FALSE(APMESDKProperty::initWithName(fnd::Value(12)));
  ExpectLogged(log_, 1, 860000, "Cannot init SDK property with invalid name");
  EXPECT_EQ(log_.withCode(860000)[0].contexts, (fnd::Array{fnd::Value(12)}));
}

}  // namespace
