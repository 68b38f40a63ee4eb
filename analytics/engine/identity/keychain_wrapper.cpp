/*
 * Stores string values as generic-password keychain items keyed by an identifier and an app ID,
 * and reads them back. searchDirectoryForIdentifier builds the base query. The write, read and
 * delete methods start from it and add their own keys to their copy.
 * isMigrationNeededForIdentifier builds a looser query of its own. Writes accept only non-empty
 * valid UTF-8, and reads return only non-empty valid UTF-8, so an item holding other bytes can be
 * reached only through keychainDataWithIdentifier. The first value read of the process runs the
 * migration step once, and every upsert makes such a read.
 */
#include "analytics/engine/identity/keychain_wrapper.h"

#include <mutex>

#include "platform/foundation/text.h"
#include "platform/security/keychain.h"

namespace {

// True only when the key is present and its value is a string; a missing key counts as not a
// string.
bool IsString(const fnd::Dictionary& attributes, const char* key) {
  const fnd::Value* value = attributes.find(key);
  return value && value->isString();
}

}  // namespace

std::optional<fnd::Dictionary> ZIVKeychainWrapper::searchDirectoryForIdentifier(
    const std::string& identifier, const std::string& appID) {
  // Both names are required. The callers treat this nullopt as "do nothing", which turns empty
  // names into a failed write, a nullopt read and a skipped delete.
  if (identifier.empty() || appID.empty()) return std::nullopt;
  // The identifier goes into both account and generic attribute, so ("id", "app") matches only
  // items whose service is "app" and whose account and generic attribute are both the string "id".
  return fnd::Dictionary{{security::kSecClass, security::kSecClassGenericPassword},
                         {security::kSecAttrService, appID},
                         {security::kSecAttrGeneric, identifier},
                         {security::kSecAttrAccount, identifier}};
}

bool ZIVKeychainWrapper::upsertKeychainValue(const std::string& value,
                                             const std::string& identifier,
                                             const std::string& appID) {
  std::optional<fnd::Dictionary> query = searchDirectoryForIdentifier(identifier, appID);
  // A value that does not read back as text could never be answered by a read.
  if (value.empty() || !fnd::IsValidUTF8(value) || !query) return false;
  // The data and the accessibility class belong only to the add; both are erased again before an
  // update, whose query must name just the item.
  const fnd::Data data(value.begin(), value.end());
  query->set(security::kSecValueData, data);
  query->set(security::kSecAttrAccessible,
             security::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);

  // Add or update is decided through the text reader, so an existing item with empty or non-UTF-8
  // data counts as absent and goes to the add. That add returns errSecDuplicateItem and falls
  // through to the update.
  std::optional<std::string> stored = keychainValueWithIdentifier(identifier, appID);
  const bool exists = stored && !stored->empty();
  if (!exists) {
    const security::OSStatus status = security::SecItemAdd(*query, nullptr);
    // Any status but a duplicate ends here: success gives true, anything else false.
    if (status != security::errSecDuplicateItem) return status == security::errSecSuccess;
    // An item whose data does not read as text still holds the place: replace its data.
  }
  query->erase(security::kSecValueData);
  query->erase(security::kSecAttrAccessible);
  // Only the data is replaced; the item keeps the accessibility class it was added with.
  return security::SecItemUpdate(*query, {{security::kSecValueData, data}}) ==
         security::errSecSuccess;
}

std::optional<std::string> ZIVKeychainWrapper::keychainValueWithIdentifier(
    const std::string& identifier, const std::string& appID) {
  // Static, so the migration runs once per process, with the identifier and app ID of whichever
  // call comes first.
  static std::once_flag migrationOnce;
  std::call_once(migrationOnce,
                 [&] { migrateKeychainDataToStringWithIdentifier(identifier, appID); });
  std::optional<fnd::Data> data = keychainDataWithIdentifier(identifier, appID);
  // Missing and empty data both read as no value.
  if (!data || data->empty()) return std::nullopt;
  std::string value(data->begin(), data->end());
  // Bytes that are not valid UTF-8 read as no value here, though keychainDataWithIdentifier still
  // returns them.
  if (!fnd::IsValidUTF8(value)) return std::nullopt;
  return value;
}

std::optional<fnd::Data> ZIVKeychainWrapper::keychainDataWithIdentifier(
    const std::string& identifier, const std::string& appID) {
  std::optional<fnd::Dictionary> query = searchDirectoryForIdentifier(identifier, appID);
  if (!query) return std::nullopt;
  // One match, returned as its data rather than its attributes.
  query->set(security::kSecMatchLimit, security::kSecMatchLimitOne);
  query->set(security::kSecReturnData, true);
  fnd::Value result;
  if (security::SecItemCopyMatching(*query, &result) != security::errSecSuccess) {
    return std::nullopt;
  }
  const fnd::Data* data = result.data();
  // A result of any other type counts as no data.
  if (!data) return std::nullopt;
  return *data;
}

void ZIVKeychainWrapper::deleteKeychainValueWithIdentifier(const std::string& identifier,
                                                           const std::string& appID) {
  std::optional<fnd::Dictionary> query = searchDirectoryForIdentifier(identifier, appID);
  if (!query) return;
  // The status is not needed: a missing item is as good as a deleted one.
  (void)security::SecItemDelete(*query);
}

bool ZIVKeychainWrapper::isMigrationNeededForIdentifier(const std::string& identifier,
                                                        const std::string& appID) {
  if (identifier.empty() || appID.empty()) return false;
  // An item of the older layout may have any generic attribute, so it is looked up by service
  // and account alone.
  fnd::Dictionary query = {{security::kSecClass, security::kSecClassGenericPassword},
                           {security::kSecAttrService, appID},
                           {security::kSecAttrAccount, identifier},
                           {security::kSecMatchLimit, security::kSecMatchLimitOne},
                           {security::kSecReturnData, true},
                           {security::kSecReturnAttributes, true}};
  fnd::Value result;
  if (security::SecItemCopyMatching(query, &result) != security::errSecSuccess) return false;
  const fnd::Dictionary* attributes = result.dictionary();
  // A current item keeps the identifier as a string in its generic attribute. An item whose
  // account is a string and whose generic attribute is missing or of another type therefore counts
  // as the older layout.
  return attributes && IsString(*attributes, security::kSecAttrAccount) &&
         !IsString(*attributes, security::kSecAttrGeneric);
}

void ZIVKeychainWrapper::migrateKeychainDataToStringWithIdentifier(
    const std::string& /*identifier*/, const std::string& /*appID*/) {}
