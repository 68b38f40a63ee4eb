/*
 * Checks the message records of the authentication interfaces against their wire form. Each record
 * turns into a field list with one element per field, and scalars that are absent or of the wrong
 * kind read as false or 0. Each interface's codec writes a record as its own type byte followed by
 * that list. Type bytes are numbered per interface from 128, so the same byte means different
 * records on different codecs. The tests pin both directions, bytes to record and record to bytes,
 * including records nested inside records.
 */
#include "plugins/zudiroru_auth/auth_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/test_home.h"
#include "plugins/zudiroru_auth/auth_host_api.h"

namespace {

using fnd::Array;
using fnd::Value;

// Wraps a record in a Value so codecs can encode it and decoded values can be compared with it.
Value Rec(std::shared_ptr<fnd::Record> r) { return Value(std::move(r)); }

// A credential with all three nested records present, so encoding writes four records inside the
// outer one; uid "u1", creationTimestamp 1500 and nativeId 42 are read back after decoding.
std::shared_ptr<PigeonUserCredential> SampleCredential() {
  auto info = PigeonUserInfo::makeWithUid("u1", "ada@quellmark.example", {}, {}, {}, false, true,
                                          "Zudiroru", {}, "zrt.u1", 1500, {});
  auto details = PigeonUserDetails::makeWithUserInfo(info, Array{});
  auto additional = PigeonAdditionalUserInfo::makeWithIsNewUser(true, "password", {}, {}, {});
  auto credential = PigeonAuthCredential::makeWithProviderId("rivado.com", "rivado.com", 42, "at");
  return PigeonUserCredential::makeWithUser(details, additional, credential);
}

// toList gives one element per field even when built from an empty list, so fields can be read by
// position.
TEST(AuthMessagesTest, FieldListsHaveOneElementPerFieldWithNullsForAbsentObjects) {
  fnd::ScopedTestHome home;
  struct Case {
    const char* name;
    Array list;
    size_t size;
  } cases[] = {
      {"PigeonUserInfo", PigeonUserInfo::fromList({})->toList(), 12},
      {"PigeonActionCodeSettings", PigeonActionCodeSettings::fromList({})->toList(), 8},
      {"PigeonIdTokenResult", PigeonIdTokenResult::fromList({})->toList(), 7},
      {"PigeonVerifyPhoneNumberRequest", PigeonVerifyPhoneNumberRequest::fromList({})->toList(), 6},
      {"PigeonUserCredential", PigeonUserCredential::fromList({})->toList(), 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.list.size(), c.size) << c.name;
  }
  // Scalars of an empty list read as false / 0; objects stay null.
  EXPECT_EQ(PigeonUserInfo::fromList({})->toList(),
            (Array{Value(), Value(), Value(), Value(), Value(), false, false, Value(), Value(),
                   Value(), Value(), Value()}));
  // The enum is written as its integer, here 3 for kRecoverEmail, and the absent data object as
  // null.
  EXPECT_EQ(PigeonActionCodeInfo::makeWithOperation(ActionCodeInfoOperation::kRecoverEmail, nullptr)
                ->toList(),
            (Array{3, Value()}));
  // nullableFromList returns no record at all for a null value, unlike fromList on an empty list.
  EXPECT_EQ(PigeonUserInfo::nullableFromList(Value()), nullptr);
}

TEST(AuthMessagesTest, NullScalarsReadAsFalseOrZeroNeverAsAbsent) {
  fnd::ScopedTestHome home;
  // Twelve nulls cover the widest record read here, PigeonUserInfo with its twelve fields.
  Array nulls(12);
  EXPECT_FALSE(PigeonUserInfo::fromList(nulls)->isAnonymous);
  EXPECT_FALSE(PigeonActionCodeSettings::fromList(nulls)->handleCodeInApp);
  EXPECT_EQ(PigeonVerifyPhoneNumberRequest::fromList(nulls)->timeout, 0);
  EXPECT_EQ(PigeonAuthCredential::fromList(nulls)->nativeId, 0);
  EXPECT_EQ(PigeonMultiFactorInfo::fromList(nulls)->enrollmentTimestamp, 0.0);
  // A null enum reads as kUnknown.
  EXPECT_EQ(PigeonActionCodeInfo::fromList(nulls)->operation, ActionCodeInfoOperation::kUnknown);
  // A field of the wrong kind reads as absent rather than failing the message.
  auto app = AuthPigeonZudiroruApp::fromList(Array{7, "tenant", Value()});
  EXPECT_EQ(app->appName, std::nullopt);
  EXPECT_EQ(app->tenantId, "tenant");
}

TEST(AuthMessagesTest, AppRecordHasGoldenBytesOnTheFirstThreeInterfaces) {
  fnd::ScopedTestHome home;
  auto app = AuthPigeonZudiroruApp::makeWithAppName("[DEFAULT]", {}, {});
  // The first byte, 0x80, is the record's type byte 128, which AuthPigeonZudiroruApp has on all
  // three interfaces; 0x0c 0x03 then opens its three-field list.
  fnd::Data golden{0x80, 0x0c, 0x03, 0x07, 0x09, '[', 'D',  'E',
                   'F',  'A',  'U',  'L',  'T',  ']', 0x00, 0x00};
  for (auto codec : {ZudiroruAuthHostApiGetCodec(), ZudiroruAuthUserHostApiGetCodec(),
                     MultiFactorUserHostApiGetCodec()}) {
    auto bytes = codec->encode(Rec(app));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, golden);
    // Decoding the same bytes must give back a record equal to app, so the byte means the same
    // record on each of these codecs.
    auto back = codec->decode(golden);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Rec(app));
  }
  EXPECT_EQ(ZudiroruAuthHostApiGetCodec(), ZudiroruAuthHostApiGetCodec()) << "made once";
}

TEST(AuthMessagesTest, OneTypeByteMeansDifferentRecordsOnDifferentInterfaces) {
  fnd::ScopedTestHome home;
  auto standard = flutter::FlutterStandardMessageCodec::sharedInstance();
  // The body is a five-element list with "SECRET" last. It fits each record tried below:
  // PigeonTotpSecret, PigeonAdditionalUserInfo and PigeonMultiFactorInfo all have five fields in
  // the table further down.
  auto body = standard->encode(Value(Array{Value(), Value(), Value(), Value(), "SECRET"}));
  ASSERT_TRUE(body);
  // Brace initialisation makes this the single byte 128, the first record byte of each interface.
  fnd::Data bytes{128};
  bytes.insert(bytes.end(), body->begin(), body->end());

  auto totp = MultiFactorTotpHostApiGetCodec()->decode(bytes);
  ASSERT_TRUE(totp);
  // On the TOTP interface, byte 128 is PigeonTotpSecret, whose fifth field is secretKey.
  ASSERT_TRUE(totp->recordAs<PigeonTotpSecret>());
  EXPECT_EQ(totp->recordAs<PigeonTotpSecret>()->secretKey, "SECRET");

  auto resolver = MultiFactoResolverHostApiGetCodec()->decode(bytes);
  ASSERT_TRUE(resolver);
  EXPECT_TRUE(resolver->recordAs<PigeonAdditionalUserInfo>());

  auto generated = GenerateInterfacesCodec()->decode(bytes);
  ASSERT_TRUE(generated);
  EXPECT_TRUE(generated->recordAs<PigeonMultiFactorInfo>());

  // The secret interface knows no records at all.
  EXPECT_FALSE(MultiFactorTotpSecretHostApiGetCodec()->decode(bytes));
}

TEST(AuthMessagesTest, UserCredentialNestsEachRecordUnderItsOwnByte) {
  fnd::ScopedTestHome home;
  auto credential = SampleCredential();
  struct Case {
    const char* interface;
    std::shared_ptr<const flutter::FlutterStandardMessageCodec> codec;
    std::vector<uint8_t> bytes;  // credential, details, user info, additional info, credential
  } cases[] = {
      {"ZudiroruAuthHostApi", ZudiroruAuthHostApiGetCodec(), {141, 142, 143, 132, 133}},
      {"ZudiroruAuthUserHostApi", ZudiroruAuthUserHostApiGetCodec(), {141, 142, 143, 132, 133}},
      {"MultiFactoResolverHostApi", MultiFactoResolverHostApiGetCodec(), {131, 132, 133, 128, 129}},
  };
  for (const Case& c : cases) {
    // Each nested record is written with its own type byte, so the byte values differ by interface
    // while the structure stays the same.
    auto bytes = c.codec->encode(Rec(credential));
    ASSERT_TRUE(bytes) << c.interface;
    // [credential: byte, list of 3: [details: byte, list of 2: [user info: byte, list of 12 ...
    const fnd::Data& b = *bytes;
    ASSERT_GT(b.size(), 8u);
    // The first nine bytes can be checked by position. The credential's first field is the details
    // record, whose first field is the user info record, so three headers follow one another, each
    // a type byte, 0x0c and the field count.
    EXPECT_EQ((fnd::Data{b[0], b[1], b[2]}), (fnd::Data{c.bytes[0], 0x0c, 3})) << c.interface;
    EXPECT_EQ((fnd::Data{b[3], b[4], b[5]}), (fnd::Data{c.bytes[1], 0x0c, 2})) << c.interface;
    EXPECT_EQ((fnd::Data{b[6], b[7], b[8]}), (fnd::Data{c.bytes[2], 0x0c, 12})) << c.interface;
    // ... then the additional user info (5 fields) and the credential (4 fields).
    auto find = [&](std::initializer_list<uint8_t> sequence) {
      return std::search(b.begin(), b.end(), sequence.begin(), sequence.end()) != b.end();
    };
    // The additional user info and the credential follow fields of varying length, so they are
    // searched for rather than read at fixed offsets.
    EXPECT_TRUE(find({c.bytes[3], 0x0c, 5})) << c.interface;
    EXPECT_TRUE(find({c.bytes[4], 0x0c, 4})) << c.interface;
    auto back = c.codec->decode(*bytes);
    ASSERT_TRUE(back) << c.interface;
    auto decoded = back->recordAs<PigeonUserCredential>();
    ASSERT_TRUE(decoded) << c.interface;
    EXPECT_EQ(decoded->user->userInfo->uid, "u1");
    EXPECT_EQ(decoded->user->userInfo->creationTimestamp, 1500);
    EXPECT_TRUE(decoded->additionalUserInfo->isNewUser);
    EXPECT_EQ(decoded->credential->nativeId, 42);
    // Equality with the original covers every field, beyond the four read above.
    EXPECT_EQ(*back, Rec(credential)) << c.interface;
  }
  // The field list holds records, not lists.
  Array list = credential->toList();
  // Before encoding, nested values are still record objects; the codec, not toList, turns them
  // into bytes.
  EXPECT_TRUE(list[0].recordAs<PigeonUserDetails>());
  EXPECT_TRUE(list[1].recordAs<PigeonAdditionalUserInfo>());
  EXPECT_TRUE(list[2].recordAs<PigeonAuthCredential>());
  // A codec without the record cannot write it.
  EXPECT_FALSE(MultiFactorTotpHostApiGetCodec()->encode(Rec(credential)));
}

// The type byte of every record on every authentication interface, pinned with one encoded example
// each: the record with every field absent (false or 0 where a field cannot be absent), written
// out byte for byte. A byte read must give that record, and that record must be written as these
// bytes, so two swapped entries of a codec's table fail here.
TEST(AuthCodecGoldenBytesTest, EveryRecordOfEveryInterfaceHasItsTypeByte) {
  using Codec = std::shared_ptr<const flutter::FlutterStandardMessageCodec>;
  struct Interface {
    const char* name;
    Codec codec;
  };
  // Each interface pairs a name for the trace with its codec.
  const Interface host{"ZudiroruAuthHostApi", ZudiroruAuthHostApiGetCodec()};
  const Interface user{"ZudiroruAuthUserHostApi", ZudiroruAuthUserHostApiGetCodec()};
  const Interface multiFactor{"MultiFactorUserHostApi", MultiFactorUserHostApiGetCodec()};
  const Interface resolver{"MultiFactoResolverHostApi", MultiFactoResolverHostApiGetCodec()};
  const Interface totp{"MultiFactorTotpHostApi", MultiFactorTotpHostApiGetCodec()};
  const Interface generated{"GenerateInterfaces", GenerateInterfacesCodec()};

  // The field lists of the examples, after the type byte: 0c = list, then its length; 00 = null,
  // 02 = false, 04 0000000000000000 = the 64-bit integer 0, 06 (aligned to 8) 0000000000000000 =
  // the double 0.
  const std::string app = "0c03000000";  // AuthPigeonZudiroruApp
  const std::string info =
      "0c02040000000000000000"
      "00";                                             // PigeonActionCodeInfo
  const std::string infoData = "0c020000";              // PigeonActionCodeInfoData
  const std::string settings = "0c080000020000020000";  // PigeonActionCodeSettings
  const std::string additional = "0c050200000000";      // PigeonAdditionalUserInfo
  const std::string credential =
      "0c040000040000000000000000"
      "00";                                           // PigeonAuthCredential
  const std::string authSettings = "0c050200000000";  // PigeonZudiroruAuthSettings
  const std::string token = "0c0700000000000000";     // PigeonIdTokenResult
  // The type byte is at offset 0, 0x0c at 1, the count at 2 and a null at 3, so the 06 marker sits
  // at 4. Three zero bytes then pad to offset 8, where the double starts; the 64-bit integers in
  // info, credential and verify follow their 04 with no padding.
  const std::string factor =
      "0c050006000000"
      "0000000000000000"
      "000000";                                     // PigeonMultiFactorInfo
  const std::string session = "0c0100";             // PigeonMultiFactorSession
  const std::string assertion = "0c020000";         // PigeonPhoneMultiFactorAssertion
  const std::string provider = "0c03000000";        // PigeonSignInProvider
  const std::string secret = "0c050000000000";      // PigeonTotpSecret
  const std::string userCredential = "0c03000000";  // PigeonUserCredential
  const std::string details = "0c020000";           // PigeonUserDetails
  // Twelve fields: five nulls, the two false flags, then five more nulls, matching the empty-list
  // reading checked earlier.
  const std::string userInfo =
      "0c0c0000000000020200000000"
      "00";                                    // PigeonUserInfo
  const std::string profile = "0c0400000202";  // PigeonUserProfile
  const std::string verify =
      "0c0600040000000000000000"
      "00000000";  // PigeonVerifyPhoneNumberRequest

  struct Case {
    const Interface* interface;
    const char* record;
    uint8_t type;
    std::string hex;
  };
  std::vector<Case> cases;
  // The host and user interfaces share one table of eighteen records, bytes 128 to 145.
  for (const Interface* both : {&host, &user}) {
    const std::vector<Case> table = {
        {both, "AuthPigeonZudiroruApp", 128, "80" + app},
        {both, "PigeonActionCodeInfo", 129, "81" + info},
        {both, "PigeonActionCodeInfoData", 130, "82" + infoData},
        {both, "PigeonActionCodeSettings", 131, "83" + settings},
        {both, "PigeonAdditionalUserInfo", 132, "84" + additional},
        {both, "PigeonAuthCredential", 133, "85" + credential},
        {both, "PigeonZudiroruAuthSettings", 134, "86" + authSettings},
        {both, "PigeonIdTokenResult", 135, "87" + token},
        {both, "PigeonMultiFactorInfo", 136, "88" + factor},
        {both, "PigeonMultiFactorSession", 137, "89" + session},
        {both, "PigeonPhoneMultiFactorAssertion", 138, "8a" + assertion},
        {both, "PigeonSignInProvider", 139, "8b" + provider},
        {both, "PigeonTotpSecret", 140, "8c" + secret},
        {both, "PigeonUserCredential", 141, "8d" + userCredential},
        {both, "PigeonUserDetails", 142, "8e" + details},
        {both, "PigeonUserInfo", 143, "8f" + userInfo},
        {both, "PigeonUserProfile", 144, "90" + profile},
        {both, "PigeonVerifyPhoneNumberRequest", 145, "91" + verify},
    };
    cases.insert(cases.end(), table.begin(), table.end());
  }
  // Each of the other interfaces numbers only its own records, starting again from 128, so byte
  // 128 is not the same record on all of them.
  const std::vector<Case> others = {
      {&multiFactor, "AuthPigeonZudiroruApp", 128, "80" + app},
      {&multiFactor, "PigeonMultiFactorInfo", 129, "81" + factor},
      {&multiFactor, "PigeonMultiFactorSession", 130, "82" + session},
      {&multiFactor, "PigeonPhoneMultiFactorAssertion", 131, "83" + assertion},
      {&resolver, "PigeonAdditionalUserInfo", 128, "80" + additional},
      {&resolver, "PigeonAuthCredential", 129, "81" + credential},
      {&resolver, "PigeonPhoneMultiFactorAssertion", 130, "82" + assertion},
      {&resolver, "PigeonUserCredential", 131, "83" + userCredential},
      {&resolver, "PigeonUserDetails", 132, "84" + details},
      {&resolver, "PigeonUserInfo", 133, "85" + userInfo},
      {&totp, "PigeonTotpSecret", 128, "80" + secret},
      {&generated, "PigeonMultiFactorInfo", 128, "80" + factor},
  };
  cases.insert(cases.end(), others.begin(), others.end());

  auto fromHex = [](const std::string& hex) {
    fnd::Data bytes;
    // Each pair of hex digits becomes one byte; the i + 1 < size bound ignores a trailing odd
    // digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
  };
  auto toHex = [](const fnd::Data& bytes) {
    // The digits are lowercase, so the output compares equal to the lowercase strings above.
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : bytes) {
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    return hex;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interface->name) + " " + c.record);
    const fnd::Data bytes = fromHex(c.hex);
    // Catches a table entry whose hex and declared type byte disagree, before any codec is
    // involved.
    ASSERT_EQ(bytes.front(), c.type);
    fnd::Error error;
    // Decoding checks byte to record; the name check below fails if the codec's table maps this
    // byte to another record.
    auto decoded = c.interface->codec->decode(bytes, &error);
    ASSERT_TRUE(decoded) << error.description();
    const std::shared_ptr<fnd::Record>* record = decoded->record();
    ASSERT_NE(record, nullptr) << decoded->description();
    EXPECT_EQ((*record)->typeName(), c.record);
    // Re-encoding the decoded record must reproduce the exact bytes, which checks record to byte
    // and the encoding of the field list together.
    auto encoded = c.interface->codec->encode(*decoded, &error);
    ASSERT_TRUE(encoded) << error.description();
    EXPECT_EQ(toHex(*encoded), c.hex);
  }
  // The standard codec of the TOTP secret interface knows no record byte.
  EXPECT_FALSE(MultiFactorTotpSecretHostApiGetCodec()->decode(fromHex("80" + secret)));
}

}  // namespace
