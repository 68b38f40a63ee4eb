/*
 * Tests the receipt parser against receipts built byte by byte with the shared builders. It covers
 * purchase-item extraction, the device-hash, sandbox, opaque and bundle checks of
 * ZIVParseDataWithEnvironment, the exact version comparison, the bounded byte-pattern matcher and
 * the transaction device verification. Each test builds a Receipt, serialises it with
 * ReceiptPayload, may wrap it in SignedContainer, and parses it through a ZIVReceiptEnvironment
 * whose callbacks read the fixture's sandbox_, deviceID_ and version_ fields. Outcomes are checked
 * by return value and by the codes and messages recorded in sharedLog_.
 */
#include "analytics/attribution/purchases/receipt_parser.h"

#include <gtest/gtest.h>

#include "analytics/attribution/purchases/receipt_test_support.h"
#include "analytics/foundation/test_support.h"

namespace {

using namespace receipt_test;

// Device identifier the fixture reports by default; the valid device hashes in these tests are
// computed over it, so a hash built from any other ID fails the check.
const Bytes kDeviceID = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// Sets every field the record builder can write, so one parse reaches each attribute type; the
// single-byte INTEGER flags use 3, 1 and 0 to check the purchase type and both booleans.
Purchase FullPurchase() {
  Purchase p;
  p.productID = "com.example.gems";
  p.transactionID = "1000000123";
  p.originalTransactionID = "1000000100";
  p.purchaseDate = "2026-03-05T07:08:09Z";
  p.originalPurchaseDate = "2026-02-05T07:08:09Z";
  p.expirationDate = "2026-04-05T07:08:09Z";
  p.cancellationDate = "2026-03-20T00:00:00Z";
  p.webOrderLineItemID = IntegerContents(0x1122334455ULL);
  p.purchaseType = Bytes{3};
  p.freeTrial = Bytes{1};
  p.introductoryOffer = Bytes{0};
  return p;
}

// The three fields below feed the environment's callbacks; tests change them between parses to
// reach each refusal path.
class ReceiptParserTest : public ZIVFoundationTest {
 protected:
  // Surroundings of the device and version checks over the given receipt bytes.
  ZIVReceiptEnvironment Environment(std::optional<Bytes> receipt) {
    ZIVReceiptEnvironment e;
    e.isSimulator = [] { return false; };
    // Captures this, so the flag is read when the parser calls the callback; changing sandbox_
    // after building the environment still takes effect.
    e.isSandboxReceipt = [this] { return sandbox_; };
    // Copies the receipt into the callback; nullopt stands for no receipt at all, which is not the
    // same as empty bytes.
    e.receiptData = [receipt] { return receipt; };
    e.deviceIdentifier = [this] { return deviceID_; };
    // Matches the default Receipt::bundleID, so the bundle check passes unless a test changes the
    // receipt's bundle ID.
    e.bundleIdentifier = [] { return std::string("com.example.quellmark"); };
    e.shortVersionString = [this] { return version_; };
    return e;
  }

  bool sandbox_ = false;
  Bytes deviceID_ = kDeviceID;
  std::optional<std::string> version_ = "1.0";
};

// The receipt is signed, so this checks that the parser finds the attribute set inside the PKCS#7
// container; the emptiness assert catches SignedContainer failing, since it returns empty bytes on
// failure.
TEST_F(ReceiptParserTest, ParsesEveryFieldOfASignedReceipt) {
  Receipt r;
  r.purchases = {FullPurchase()};
  Bytes receipt = SignedContainer(ReceiptPayload(r));
  ASSERT_FALSE(receipt.empty());

  auto items = ZIVParsePurchaseItems(receipt);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  const ZIVInAppPurchaseItem& item = *(*items)[0];
  EXPECT_EQ(item.productID, "com.example.gems");
  EXPECT_EQ(item.transactionID, "1000000123");
  EXPECT_EQ(item.originalTransactionID, "1000000100");
  EXPECT_EQ(item.purchaseDateIA5String, "2026-03-05T07:08:09Z");
  EXPECT_EQ(item.originalPurchaseDateIA5String, "2026-02-05T07:08:09Z");
  EXPECT_EQ(item.subscriptionExpirationDateIA5String, "2026-04-05T07:08:09Z");
  EXPECT_EQ(item.cancellationDateIA5String, "2026-03-20T00:00:00Z");
  EXPECT_EQ(item.webOrderLineItemID, 0x1122334455ULL);
  EXPECT_EQ(item.purchaseType, 3);
  EXPECT_TRUE(item.isFreeTrial());
  EXPECT_FALSE(item.isIntroductoryOffer());
}

// The first record has no product ID and gives no item, while the last record, also without one,
// does give an item carrying its transaction ID; the leading 1702 attribute outside any record
// gives none.
TEST_F(ReceiptParserTest, RecordsWithoutProductAndLeadingAttributes) {
  Receipt r;
  Purchase noProduct;
  noProduct.transactionID = "t-1";
  Purchase second;
  second.productID = "p2";
  Purchase lastWithoutProduct;
  lastWithoutProduct.transactionID = "t-3";
  // A product-ID field outside any record is not an item.
  r.leading = {Attribute(1702, UTF8("outside"))};
  r.purchases = {noProduct, second, lastWithoutProduct};
  // Passes the bare attribute set without the signed container, which ZIVParsePurchaseItems
  // accepts as well.
  auto items = ZIVParsePurchaseItems(ReceiptPayload(r));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0]->productID, "p2");
  EXPECT_EQ((*items)[1]->productID, std::nullopt);
  EXPECT_EQ((*items)[1]->transactionID, "t-3");
}

TEST_F(ReceiptParserTest, FieldValuesAtTheirEdges) {
  Receipt r;
  Purchase p;
  p.productID = "p";
  p.webOrderLineItemID = Bytes{0};    // 0 leaves the field empty.
  p.freeTrial = Bytes{2};             // Neither 0 nor 1: NO and a log line.
  p.introductoryOffer = Bytes{0, 1};  // Two bytes: not taken.
  p.purchaseType = Bytes{1};
  r.purchases = {p};
  auto items = ZIVParsePurchaseItems(ReceiptPayload(r));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0]->webOrderLineItemID, std::nullopt);
  EXPECT_FALSE((*items)[0]->isFreeTrial());
  EXPECT_FALSE((*items)[0]->isIntroductoryOffer());
  EXPECT_EQ((*items)[0]->purchaseType, 1);
  // The free-trial value 2 is the input that produces this entry; the two-byte introductory-offer
  // value is dropped without a matching log check here.
  ExpectLogged(sharedLog_, 5, 39025, "Subdata FT unexpected value");
}

// Empty input gives nullopt, whereas a well-formed receipt with no purchase records gives an empty
// list.
TEST_F(ReceiptParserTest, EmptyAndRecordlessReceipts) {
  EXPECT_EQ(ZIVParsePurchaseItems({}), std::nullopt);
  Receipt r;
  // A valid SHA-1 device hash, so the refusal below comes from the missing purchase records
  // (39014) and not from the hash check.
  r.hash = Digest(EVP_sha1(), HashInput(kDeviceID, r));
  Bytes receipt = SignedContainer(ReceiptPayload(r));
  auto items = ZIVParsePurchaseItems(receipt);
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
  EXPECT_FALSE(ZIVParseDataWithEnvironment(Environment(receipt)));
  ExpectLogged(sharedLog_, 5, 39014, "I data is missing");
}

TEST_F(ReceiptParserTest, DeviceHashChecks) {
  struct Case {
    const char* name;
    std::function<std::optional<Bytes>(const Receipt&)> hash;
    bool expected;
    int64_t code;  // The failure's code, 0 for none.
  };
  // Depends only on the device ID, opaque value and bundle ID, which equal those of every receipt
  // built in the loop, so digests of it pass when their length is accepted.
  const Bytes input = HashInput(kDeviceID, Receipt());
  const std::vector<Case> cases = {
      {"sha1", [&](const Receipt&) { return Digest(EVP_sha1(), input); }, true, 0},
      {"sha256", [&](const Receipt&) { return Digest(EVP_sha256(), input); }, true, 0},
      {"sha1 truncated to 19",
       [&](const Receipt&) {
         Bytes h = Digest(EVP_sha1(), input);
         // Leaves 19 bytes, which the check refuses with the same code as a wrong digest.
         h.pop_back();
         return h;
       },
       false, 39018},
      {"sha256 of other device",
       [&](const Receipt& r) {
         // Right SHA-256 length but computed for another device, so only the value comparison can
         // refuse it.
         return Digest(EVP_sha256(), HashInput(Bytes{9, 9, 9, 9, 9, 9}, r));
       },
       false, 39018},
      {"sha384", [&](const Receipt&) { return Digest(EVP_sha384(), input); }, false, 39018},
      {"missing", [&](const Receipt&) { return std::nullopt; }, false, 39017},
  };
  // Each case clears the log first, so exactly one entry with its code shows the failure was
  // reported once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sharedLog_.clear();
    Receipt r;
    r.purchases = {FullPurchase()};
    r.hash = c.hash(r);
    EXPECT_EQ(ZIVParseDataWithEnvironment(Environment(SignedContainer(ReceiptPayload(r)))),
              c.expected);
    // Passing cases are not checked for log entries.
    if (c.code != 0) {
      EXPECT_EQ(sharedLog_.withCode(c.code).size(), 1u);
    }
  }
}

TEST_F(ReceiptParserTest, ForeignBundleIdentifierOnlyLogs) {
  Receipt r;
  r.bundleID = "com.example.other";
  r.purchases = {FullPurchase()};
  // The hash is computed over the foreign bundle ID, so the hash check passes and only the bundle
  // mismatch is left to log.
  r.hash = Digest(EVP_sha1(), HashInput(kDeviceID, r));
  EXPECT_TRUE(ZIVParseDataWithEnvironment(Environment(ReceiptPayload(r))));
  ExpectLogged(sharedLog_, 5, 39022, "B data does not match actual string");
}

TEST_F(ReceiptParserTest, DeviceCheckRefusals) {
  Receipt r;
  r.purchases = {FullPurchase()};
  r.hash = Digest(EVP_sha1(), HashInput(kDeviceID, r));
  const Bytes good = ReceiptPayload(r);

  // No receipt, empty receipt, empty device ID, sandbox receipt and missing opaque attribute each
  // refuse with their own code.
  EXPECT_FALSE(ZIVParseDataWithEnvironment(Environment(std::nullopt)));
  ExpectLogged(sharedLog_, 5, 39009, "Parsed data is nil");
  EXPECT_FALSE(ZIVParseDataWithEnvironment(Environment(Bytes{})));
  ExpectLogged(sharedLog_, 5, 39011, "Parsed data is empty");
  // The device callback now returns an empty vector, which the parser reports as nil.
  deviceID_.clear();
  EXPECT_FALSE(ZIVParseDataWithEnvironment(Environment(good)));
  ExpectLogged(sharedLog_, 5, 39013, "Device ID data is nil");
  deviceID_ = kDeviceID;
  sandbox_ = true;
  EXPECT_FALSE(ZIVParseDataWithEnvironment(Environment(good)));
  ExpectLogged(sharedLog_, 5, 39001, "Parsed data is sandbox");
  // With the sandbox flag set, the version check returns true even though there is no receipt
  // data.
  EXPECT_TRUE(ZIVParseVersionWithEnvironment(Environment(std::nullopt)));
  sandbox_ = false;
  // Copies r so the hash and purchases stay valid and only the missing opaque attribute can cause
  // the refusal.
  Receipt noOpaque = r;
  noOpaque.includeOpaque = false;
  EXPECT_FALSE(ZIVParseDataWithEnvironment(Environment(ReceiptPayload(noOpaque))));
  ExpectLogged(sharedLog_, 5, 39015, "O data is missing");
}

// The receipt's original version "1.0" is compared as text with the running short version, so
// "1.0.0" and "1.1" both fail, as does a missing running version.
TEST_F(ReceiptParserTest, VersionComparesTextsExactly) {
  struct Case {
    std::optional<std::string> running;
    bool expected;
  } cases[] = {{"1.0", true}, {"1.0.0", false}, {"1.1", false}, {std::nullopt, false}};
  // No hash and no purchases: the version check passes without them.
  Receipt r;
  const Bytes receipt = SignedContainer(ReceiptPayload(r));
  for (const auto& c : cases) {
    version_ = c.running;
    EXPECT_EQ(ZIVParseVersionWithEnvironment(Environment(receipt)), c.expected)
        << c.running.value_or("(none)");
  }
  // Three bytes are too short for any receipt.
  EXPECT_FALSE(ZIVParseVersionWithEnvironment(Environment(Bytes{1, 2, 3})));
  ExpectLogged(sharedLog_, 5, 39006, "V data is too short. Length");
}

// The wildcard position holds a length byte: with {1, 2, 7, 8} the pattern matches 1 and any byte,
// and that 2 selects the next two bytes, 7 and 8.
TEST_F(ReceiptParserTest, MatchByteSequenceBounds) {
  const ZIVBytePattern pattern = {1, kZIVAnyByte};
  EXPECT_EQ(ZIVMatchByteSequence(pattern, Bytes{1, 2, 7, 8}, 0), (Bytes{7, 8}));
  EXPECT_EQ(ZIVMatchByteSequence(pattern, Bytes{1, 2, 7}, 0), std::nullopt);  // Runs past.
  EXPECT_EQ(ZIVMatchByteSequence(pattern, Bytes{1, 0, 7}, 0), std::nullopt);  // Length 0.
  EXPECT_EQ(ZIVMatchByteSequence(pattern, Bytes{1, 1}, 0), std::nullopt);     // No room.
  // A negative offset, an empty pattern and an offset far past the end all give nullopt.
  EXPECT_EQ(ZIVMatchByteSequence(pattern, Bytes{1, 1, 5}, -1), std::nullopt);
  EXPECT_EQ(ZIVMatchByteSequence({}, Bytes{1, 1, 5}, 0), std::nullopt);
  EXPECT_EQ(ZIVMatchByteSequence(pattern, Bytes{1, 1, 5}, INT32_MAX), std::nullopt);
  // A length byte of 200 is taken as the count itself, giving 200 bytes; the match still succeeds
  // but logs 39027.
  Bytes longValue = {1, 200};
  longValue.resize(202, 0xab);
  EXPECT_EQ(ZIVMatchByteSequence(pattern, longValue, 0)->size(), 200u);
  ExpectLogged(sharedLog_, 5, 39027, "Data is longer than 127");
}

// Cuts the signed receipt after 0, 7, 14, … bytes; neither parse may crash, and no cut may give
// more items than the two records present.
TEST_F(ReceiptParserTest, EveryTruncationOfAReceiptParsesWithoutHarm) {
  Receipt r;
  r.purchases = {FullPurchase(), FullPurchase()};
  r.hash = Digest(EVP_sha1(), HashInput(kDeviceID, r));
  const Bytes receipt = SignedContainer(ReceiptPayload(r));
  for (size_t n = 0; n <= receipt.size(); n += 7) {
    Bytes cut(receipt.begin(), receipt.begin() + static_cast<std::ptrdiff_t>(n));
    auto items = ZIVParsePurchaseItems(cut);
    EXPECT_LE(items ? items->size() : 0, 2u);
    (void)ZIVParseDataWithEnvironment(Environment(cut));
  }
}

// The expected value is the SHA-384 of the nonce followed by the UUID, both lowercased, so the
// mixed-case inputs must be lowercased before hashing; a missing UUID or another nonce fails.
TEST_F(ReceiptParserTest, DeviceVerification) {
  const std::string nonce = "AbCd-Nonce";
  const std::string uuid = "5F0E2B9C-0000-4000-8000-00000000ABCD";
  const Bytes expected =
      Digest(EVP_sha384(), Text("abcd-nonce5f0e2b9c-0000-4000-8000-00000000abcd"));
  EXPECT_TRUE(ZIVIsValidTransactionDeviceVerification(expected, uuid, nonce));
  EXPECT_FALSE(ZIVIsValidTransactionDeviceVerification(expected, std::nullopt, nonce));
  EXPECT_FALSE(ZIVIsValidTransactionDeviceVerification(expected, uuid, "other"));
}

}  // namespace
