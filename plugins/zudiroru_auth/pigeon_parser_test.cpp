/*
 * Unit tests for the PigeonParser conversions that turn SDK users, tokens, credentials and
 * settings into the records sent over the bridge. Each test runs under a ScopedTestHome. A shared
 * fixture user has fractional-second metadata and two provider entries, one of which has no uid
 * and an empty photo URL. Together these let the tests check how absent, empty and fractional
 * values are mapped.
 */
#include "plugins/zudiroru_auth/pigeon_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/foundation/test_home.h"

namespace {

using fnd::Array;
using fnd::Dictionary;
using fnd::Value;

// Builds a provider entry with a fixed display name and with email and phone number absent. Only
// the provider id, uid and photo differ between entries.
std::shared_ptr<DEVUserInfo> ProviderInfo(std::string provider, std::optional<std::string> uid,
                                          std::optional<std::string> photo) {
  return std::make_shared<DEVUserInfo>(DEVUserInfo::Fields{
      std::move(provider), std::move(uid), "Ada", std::nullopt, std::nullopt, std::move(photo)});
}

// Fixture user with creation and last sign-in dates in fractional seconds. Its provider list holds
// a password entry with a uid and a second entry with no uid and an empty photo URL. Only the
// user's own photo varies, and no auth instance is attached.
std::shared_ptr<DEVUser> User(std::optional<std::string> photo) {
  DEVUserState state;
  state.uid = "u1";
  state.email = "ada@quellmark.example";
  state.photoURL = std::move(photo);
  state.emailVerified = true;
  state.refreshToken = "zrt.u1";
  state.metadata.creationDate = 1.5;
  state.metadata.lastSignInDate = 2.0009;
  state.providerData = {ProviderInfo("password", "ada@quellmark.example", std::nullopt),
                        ProviderInfo("rivado.com", std::nullopt, "")};
  return std::make_shared<DEVUser>(std::weak_ptr<DEVAuth>(), state, nullptr);
}

// Metadata seconds become milliseconds with the fraction below a millisecond dropped: 1.5 gives
// 1500 and 2.0009 gives 2000. An empty photo is reported as absent and a non-empty one passes
// through. The top-level provider id is fixed, whatever the provider list holds.
TEST(PigeonParserTest, UserInfoKeepsMillisecondsOfMetadataAndDropsAnEmptyPhoto) {
  fnd::ScopedTestHome home;
  auto info = PigeonParser::getPigeonUserInfo(*User(""));
  EXPECT_EQ(info->creationTimestamp, 1500);
  EXPECT_EQ(info->lastSignInTimestamp, 2000);
  EXPECT_EQ(info->photoUrl, std::nullopt);
  EXPECT_EQ(info->providerId, "Zudiroru");
  EXPECT_TRUE(info->isEmailVerified);
  EXPECT_EQ(PigeonParser::getPigeonUserInfo(*User("https://img.example/a"))->photoUrl,
            "https://img.example/a");
  EXPECT_EQ(PigeonParser::getPigeonUserInfo(*User(std::nullopt))->photoUrl, std::nullopt);
}

// Each provider entry is a dictionary with exactly eight keys, in the order providerDataKeys
// gives. Absent email, phone and photo appear as null values instead of being left out.
TEST(PigeonParserTest, ProviderDataEntriesHaveEightKeysInOrder) {
  fnd::ScopedTestHome home;
  Array data = PigeonParser::getProviderData(User({})->providerData());
  ASSERT_EQ(data.size(), 2u);
  Dictionary expected0{{"providerId", "password"}, {"uid", "ada@quellmark.example"},
                       {"displayName", "Ada"},     {"email", Value()},
                       {"phoneNumber", Value()},   {"photoURL", Value()},
                       {"isAnonymous", false},     {"isEmailVerified", true}};
  EXPECT_EQ(data[0], Value(expected0));
  Array keys = data[1].dictionary()->keys();
  ASSERT_EQ(keys.size(), 8u);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i], Value(PigeonParser::providerDataKeys()[i]));
  }
  // No uid reads as the empty string; an empty photo URL stays empty.
  EXPECT_EQ(data[1].dictionary()->get("uid"), Value(""));
  EXPECT_EQ(data[1].dictionary()->get("photoURL"), Value(""));

  // The manual list pairs the user info list with the provider data array, which here holds two
  // entries.
  auto details = PigeonParser::getPigeonDetails(*User({}));
  Array manual = PigeonParser::getManualList(*details);
  ASSERT_EQ(manual.size(), 2u);
  EXPECT_EQ(manual[0], Value(details->userInfo->toList()));
  EXPECT_EQ(manual[1].array()->size(), 2u);
}

// Token dates, unlike user metadata, are cut to whole seconds before scaling: 1.5 gives 1000,
// 2.999 gives 2000 and 3601.5 gives 3601000.
TEST(PigeonParserTest, TokenTimesAreWholeSecondsInMilliseconds) {
  fnd::ScopedTestHome home;
  DEVAuthTokenResult::Fields fields;
  fields.token = "zid.u1.1";
  fields.issuedAtDate = 1.5;
  fields.authDate = 2.999;
  fields.expirationDate = 3601.5;
  fields.signInProvider = "password";
  fields.signInSecondFactor = "totp";
  fields.claims = Dictionary{{"sub", "u1"}};
  auto result = PigeonParser::parseIdTokenResult(DEVAuthTokenResult(fields));
  EXPECT_EQ(result->issuedAtTimestamp, 1000);
  EXPECT_EQ(result->authTimestamp, 2000);
  EXPECT_EQ(result->expirationTimestamp, 3601000);
  EXPECT_EQ(result->signInSecondFactor, "totp");
  EXPECT_EQ(result->claims, (Dictionary{{"sub", "u1"}}));
}

// nativeId is the given key, or the credential's hash when no key is passed. A password credential
// has no access token. An OAuth credential with only an id token reports that id token as its
// access token. A null credential yields null.
TEST(PigeonParserTest, CredentialsCarryTheirKeyAndOnlyOAuthTokens) {
  fnd::ScopedTestHome home;
  auto password = DEVEmailAuthProvider::credentialWithEmail("ada@quellmark.example", "secret");
  auto withKey = PigeonParser::getPigeonAuthCredential(password, 42);
  EXPECT_EQ(withKey->nativeId, 42);
  EXPECT_EQ(withKey->providerId, "password");
  EXPECT_EQ(withKey->signInMethod, "password");
  EXPECT_EQ(withKey->accessToken, std::nullopt);
  EXPECT_EQ(static_cast<uint64_t>(PigeonParser::getPigeonAuthCredential(password, {})->nativeId),
            static_cast<uint64_t>(password->hash()));
  auto idOnly = DEVOAuthProvider::credentialWithProviderID("oidc.example", "id-token", {}, {});
  EXPECT_EQ(PigeonParser::getPigeonAuthCredential(idOnly, {})->accessToken, "id-token");
  auto both = DEVRivadoAuthProvider::credentialWithIDToken("id-token", "access");
  EXPECT_EQ(PigeonParser::getPigeonAuthCredential(both, {})->accessToken, "access");
  EXPECT_EQ(PigeonParser::getPigeonAuthCredential(nullptr, 1), nullptr);
}

// A null input gives null. The URL stays absent as given, and only handleCodeInApp and the iOS
// bundle id come through. The Android package name and link domain stay unset even though the
// input carries other values.
TEST(PigeonParserTest, ActionCodeSettingsApplyOnlyWhatThePlatformUses) {
  fnd::ScopedTestHome home;
  EXPECT_EQ(PigeonParser::parseActionCodeSettings(nullptr), nullptr);
  auto settings = PigeonActionCodeSettings::makeWithUrl({}, "links.example", true, "com.example",
                                                        "com.example.android", true, "12", {});
  auto parsed = PigeonParser::parseActionCodeSettings(settings);
  EXPECT_EQ(parsed->URL(), std::nullopt);
  EXPECT_TRUE(parsed->handleCodeInApp());
  EXPECT_EQ(parsed->iOSBundleID(), "com.example");
  EXPECT_EQ(parsed->androidPackageName(), std::nullopt);
  EXPECT_EQ(parsed->linkDomain(), std::nullopt);
}

// With no SDK info the record is still built: false in the first slot, the given code in the
// fourth, and null elsewhere. A TOTP secret record fills only its last slot, with the shared
// secret key.
TEST(PigeonParserTest, AdditionalUserInfoIsMadeEvenWithoutOne) {
  fnd::ScopedTestHome home;
  auto none = PigeonParser::getPigeonAdditionalUserInfo(nullptr, "code-1");
  EXPECT_EQ(none->toList(), (Array{false, Value(), Value(), "code-1", Value()}));
  auto totp = PigeonParser::getPigeonTotpSecret(DEVTOTPSecret({}, "KEY", "s"));
  EXPECT_EQ(totp->toList(), (Array{Value(), Value(), Value(), Value(), "KEY"}));
}

}  // namespace
