/*
 * Exercises the keychain wrapper: the shape of the item query, refusal of empty names, the
 * add-then-update cycle with reads and deletes, replacement of an item whose bytes are not text,
 * detection of the older item layout, and failure on a keychain file that is not a keychain. Some
 * tests write items straight through the security API to set up layouts the wrapper itself never
 * writes.
 */
#include "analytics/engine/identity/keychain_wrapper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/foundation/test_home.h"
#include "platform/security/keychain.h"

namespace {

using security::kSecAttrAccount;
using security::kSecAttrGeneric;
using security::kSecAttrService;
using security::kSecClass;
using security::kSecClassGenericPassword;
using security::kSecValueData;

// Raw bytes of a string, used to compare against keychainDataWithIdentifier and to store an
// attribute as data instead of text.
fnd::Data Bytes(const std::string& text) { return fnd::Data(text.begin(), text.end()); }

class KeychainWrapperTest : public ::testing::Test {
 protected:
  // Lives as long as each test, so every keychain call in a test runs under the same scoped home.
  fnd::ScopedTestHome home_;
};

TEST_F(KeychainWrapperTest, ItemQueryNamesTheAppAndTheIdentifier) {
  auto query = ZIVKeychainWrapper::searchDirectoryForIdentifier("id", "app");
  ASSERT_TRUE(query.has_value());
  // No data or accessibility key is part of the base query; those are added only when writing.
  EXPECT_EQ(*query, (fnd::Dictionary{{kSecClass, kSecClassGenericPassword},
                                     {kSecAttrService, "app"},
                                     {kSecAttrGeneric, "id"},
                                     {kSecAttrAccount, "id"}}));
}

TEST_F(KeychainWrapperTest, EmptyNamesDoNothing) {
  // One case for each missing name; every method must refuse both alike.
  const std::vector<std::pair<std::string, std::string>> cases = {{"", "app"}, {"id", ""}};
  for (const auto& [identifier, appID] : cases) {
    EXPECT_EQ(ZIVKeychainWrapper::searchDirectoryForIdentifier(identifier, appID), std::nullopt);
    EXPECT_FALSE(ZIVKeychainWrapper::upsertKeychainValue("v", identifier, appID));
    EXPECT_EQ(ZIVKeychainWrapper::keychainValueWithIdentifier(identifier, appID), std::nullopt);
    ZIVKeychainWrapper::deleteKeychainValueWithIdentifier(identifier, appID);
    EXPECT_FALSE(ZIVKeychainWrapper::isMigrationNeededForIdentifier(identifier, appID));
  }
  // No call with an empty name touches storage, so the keychain file is never even created.
  EXPECT_FALSE(fnd::FileExists(security::Keychain::DefaultPath()));
}

TEST_F(KeychainWrapperTest, ValuesAreWrittenUpdatedReadAndDeleted) {
  EXPECT_FALSE(ZIVKeychainWrapper::upsertKeychainValue("", "id", "app"));
  // Bytes that are not valid UTF-8 are refused. The data read below confirms that neither refused
  // write created an item.
  EXPECT_FALSE(ZIVKeychainWrapper::upsertKeychainValue(std::string("\xff\xfe"), "id", "app"));
  EXPECT_EQ(ZIVKeychainWrapper::keychainDataWithIdentifier("id", "app"), std::nullopt);

  EXPECT_TRUE(ZIVKeychainWrapper::upsertKeychainValue("first", "id", "app"));
  // The second write to the same pair takes the update path; the one-item check below shows it
  // added no second item.
  EXPECT_TRUE(ZIVKeychainWrapper::upsertKeychainValue("zweiter Wert ✓", "id", "app"));
  // The same identifier under another app ID is a separate item, untouched by the update above.
  EXPECT_TRUE(ZIVKeychainWrapper::upsertKeychainValue("other", "id", "other-app"));
  EXPECT_EQ(ZIVKeychainWrapper::keychainValueWithIdentifier("id", "app"), "zweiter Wert ✓");
  EXPECT_EQ(ZIVKeychainWrapper::keychainDataWithIdentifier("id", "other-app"), Bytes("other"));

  // One item per identifier and app ID, accessible after first unlock on this device.
  fnd::Value all;
  // Reads the keychain directly, listing every item of service "app" with its attributes.
  ASSERT_EQ(security::SecItemCopyMatching({{kSecClass, kSecClassGenericPassword},
                                           {kSecAttrService, "app"},
                                           {security::kSecMatchLimit, security::kSecMatchLimitAll},
                                           {security::kSecReturnAttributes, true}},
                                          &all),
            security::errSecSuccess);
  // Exactly one item despite two writes.
  ASSERT_EQ(all.array()->size(), 1u);
  EXPECT_EQ((*all.array())[0].dictionary()->get(security::kSecAttrAccessible),
            fnd::Value(security::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly));

  ZIVKeychainWrapper::deleteKeychainValueWithIdentifier("id", "app");
  EXPECT_EQ(ZIVKeychainWrapper::keychainValueWithIdentifier("id", "app"), std::nullopt);
  // Deleting one app's item leaves the other app's item with the same identifier.
  EXPECT_EQ(ZIVKeychainWrapper::keychainValueWithIdentifier("id", "other-app"), "other");
  ZIVKeychainWrapper::deleteKeychainValueWithIdentifier("id", "app");  // Already gone.
}

TEST_F(KeychainWrapperTest, AnItemThatDoesNotReadAsTextIsReplacedByAWrite) {
  auto query = *ZIVKeychainWrapper::searchDirectoryForIdentifier("id", "app");
  // Written straight through the security API, because upsert refuses bytes that are not text.
  query.set(kSecValueData, fnd::Data{0xff, 0x00, 0xfe});
  ASSERT_EQ(security::SecItemAdd(query, nullptr), security::errSecSuccess);
  // The text read sees no value while the data read still sees the bytes. That gap sends the write
  // below through add, then a duplicate status, then update.
  EXPECT_EQ(ZIVKeychainWrapper::keychainValueWithIdentifier("id", "app"), std::nullopt);
  EXPECT_EQ(ZIVKeychainWrapper::keychainDataWithIdentifier("id", "app"),
            (fnd::Data{0xff, 0x00, 0xfe}));
  EXPECT_TRUE(ZIVKeychainWrapper::upsertKeychainValue("text", "id", "app"));
  EXPECT_EQ(ZIVKeychainWrapper::keychainValueWithIdentifier("id", "app"), "text");
}

TEST_F(KeychainWrapperTest, MigrationIsNeededOnlyForTheOlderLayout) {
  EXPECT_FALSE(ZIVKeychainWrapper::isMigrationNeededForIdentifier("id", "app"));
  ASSERT_TRUE(ZIVKeychainWrapper::upsertKeychainValue("v", "id", "app"));
  // An item the wrapper wrote keeps its generic attribute as a string, so it is not the older
  // layout.
  EXPECT_FALSE(ZIVKeychainWrapper::isMigrationNeededForIdentifier("id", "app"));

  ASSERT_EQ(security::SecItemAdd({{kSecClass, kSecClassGenericPassword},
                                  {kSecAttrService, "app"},
                                  {kSecAttrAccount, "old"},
                                  {kSecAttrGeneric, Bytes("old")},
                                  {kSecValueData, Bytes("v")}},
                                 nullptr),
            security::errSecSuccess);
  EXPECT_TRUE(ZIVKeychainWrapper::isMigrationNeededForIdentifier("old", "app"));
  ZIVKeychainWrapper::migrateKeychainDataToStringWithIdentifier("old", "app");
  // The migration step leaves this item as it was, so the check still answers true.
  EXPECT_TRUE(ZIVKeychainWrapper::isMigrationNeededForIdentifier("old", "app"));
}

TEST_F(KeychainWrapperTest, ADamagedKeychainFailsWithoutLosingIt) {
  const std::string path = security::Keychain::DefaultPath();
  ASSERT_TRUE(fnd::CreateDirectories(fnd::DirectoryName(path)));
  // A file that is not a keychain sits at the keychain's path before any call.
  ASSERT_TRUE(fnd::WriteFileAtomically(path, "not a keychain", 0600));
  EXPECT_FALSE(ZIVKeychainWrapper::upsertKeychainValue("v", "id", "app"));
  EXPECT_EQ(ZIVKeychainWrapper::keychainValueWithIdentifier("id", "app"), std::nullopt);
  ZIVKeychainWrapper::deleteKeychainValueWithIdentifier("id", "app");
  EXPECT_FALSE(ZIVKeychainWrapper::isMigrationNeededForIdentifier("id", "app"));
  auto bytes = fnd::ReadFileData(path);
  ASSERT_TRUE(bytes.has_value());
  // Every call failed without rewriting or removing the damaged file.
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "not a keychain");
}

}  // namespace
