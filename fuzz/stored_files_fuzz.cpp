// Files the program reads back from disk, with arbitrary contents: the keychain file, a preference
// file read through the typed reads of the preference store, the analytics engine's persistent
// dictionary with its typed reads, and the options file. A damaged file is refused or read as
// empty, never aborts; a keychain file that is not of its layout is never rewritten.
//
// Input: one byte that picks the file (modulo 4: keychain, preferences, persistent dictionary,
// options), then the file's bytes.
//
// Run with -max_len=1048576: the files can be that large.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include "analytics/foundation/preferences/file_locations.h"
#include "analytics/foundation/preferences/persistent_dictionary.h"
#include "platform/dispatch/manual_clock.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/preferences.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/user_defaults.h"
#include "platform/security/keychain.h"
#include "platform/vendor/core/options.h"

namespace {

// The suite name both locates the preference file that is written and opens the store that reads
// it, so the two uses must name the same suite.
constexpr const char* kSuite = "com.example.fuzz.suite";
// Names both the file path and the persistent dictionary that reads it.
constexpr const char* kDictionary = "com.example.fuzz.dictionary";

// The process's own home, removed when the process ends.
std::string Home() { return fnd::HomeDirectory(); }

// Parent directories are created first, and their errors are ignored. Truncation keeps no bytes
// from an earlier, longer input.
void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The whole file as raw bytes; a file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The keys of the file's root dictionary, when it is one, and a few that are likely absent.
std::set<std::string> Keys(const uint8_t* data, size_t size) {
  // The seed keys are read even when the file is not a property list. "count" is also the key
  // written back later. For example, a dictionary with keys "a" and 7 gives {"", "a", "count",
  // "missing"}.
  std::set<std::string> keys{"", "missing", "count"};
  auto value =
      fnd::PropertyList::FromData(std::string_view(reinterpret_cast<const char*>(data), size));
  // Keys that are not strings are skipped.
  if (value && value->dictionary()) {
    for (const auto& [key, item] : *value->dictionary()) {
      if (key.string()) keys.insert(*key.string());
    }
  }
  return keys;
}

void Keychain(const uint8_t* data, size_t size) {
  const std::string path = Home() + "/fuzz.keychain";
  WriteFile(path, data, size);
  // The keychain is opened on the file just written, so every call below meets the fuzzed bytes.
  const security::Keychain keychain(path);
  fnd::Value result;
  (void)keychain.copyMatching({{security::kSecClass, security::kSecClassGenericPassword},
                               {security::kSecMatchLimit, security::kSecMatchLimitAll},
                               {security::kSecReturnAttributes, true},
                               {security::kSecReturnData, true}},
                              &result);
  // This item matches the entry added below by its service and account; update, copy and remove
  // all use it.
  const fnd::Dictionary item{{security::kSecClass, security::kSecClassGenericPassword},
                             {security::kSecAttrService, "fuzz"},
                             {security::kSecAttrAccount, "account"}};
  const security::OSStatus added =
      keychain.add({{security::kSecClass, security::kSecClassGenericPassword},
                    {security::kSecAttrService, "fuzz"},
                    {security::kSecAttrAccount, "account"},
                    {security::kSecValueData, fnd::Value(fnd::Data{1, 2, 3})}});
  // The layout check is made only when add reports an invalid keychain: then the file must still
  // hold exactly the input bytes. Any other status is not checked.
  if (added == security::errSecInvalidKeychain &&
      ReadFile(path) != std::string(reinterpret_cast<const char*>(data), size)) {
    Fail("a keychain file of another layout was rewritten");
  }
  (void)keychain.update(item, {{security::kSecAttrLabel, "label"}});
  (void)keychain.copyMatching(item, &result);
  (void)keychain.remove(item);
  // Removed so that the next input starts with no keychain file.
  std::remove(path.c_str());
}

void Preferences(const uint8_t* data, size_t size) {
  const std::string path = fnd::PreferencesFilePath(kSuite);
  WriteFile(path, data, size);
  // The cache is reset after writing, so that the store reads the new file rather than contents
  // cached from an earlier input.
  fnd::PreferencesResetCacheForTesting();
  fnd::UserDefaults defaults(kSuite);
  for (const std::string& key : Keys(data, size)) {
    (void)defaults.objectForKey(key);
    (void)defaults.stringForKey(key);
    (void)defaults.arrayForKey(key);
    (void)defaults.dictionaryForKey(key);
    (void)defaults.dataForKey(key);
    (void)defaults.integerForKey(key);
    (void)defaults.doubleForKey(key);
    (void)defaults.boolForKey(key);
  }
  (void)defaults.dictionaryRepresentation();
  // The write and synchronize make the store write back over whatever it read.
  defaults.setInteger("count", 1);
  (void)defaults.synchronize();
  std::remove(path.c_str());
  // Reset again, so that the next input's store is not served this file's cached contents.
  fnd::PreferencesResetCacheForTesting();
}

void PersistentDictionary(const uint8_t* data, size_t size) {
  const std::string path = ZIVFilePathForPersistentDictionaryName(kDictionary);
  // An empty path leaves nothing to write or read.
  if (path.empty()) return;
  WriteFile(path, data, size);
  {
    // One clock serves every input; it is created on the first call.
    static const auto clock = std::make_shared<dispatch::ManualClock>();
    auto dictionary = ZIVPersistentDictionary::create(kDictionary, clock);
    // A refused file gives no dictionary and nothing to read.
    if (!dictionary) return;
    for (const std::string& key : Keys(data, size)) {
      (void)dictionary->objectForKey(key);
      (void)dictionary->integerForKey(key);
      (void)dictionary->floatForKey(key);
      (void)dictionary->doubleForKey(key);
      (void)dictionary->boolForKey(key);
      (void)dictionary->stringForKey(key);
      (void)dictionary->numberForKey(key);
      (void)dictionary->arrayForKey(key);
      (void)dictionary->dictionaryForKey(key);
    }
    // The value comes before the key here, the reverse of setInteger in the preference store.
    dictionary->setInteger(1, "count");
    dictionary->synchronize();
  }
  // The dictionary's scope closes first, so it is destroyed before its file is removed.
  std::remove(path.c_str());
}

void Options(const uint8_t* data, size_t size) {
  const std::string path = Home() + "/RivadoService-Info.plist";
  WriteFile(path, data, size);
  // A file the options refuse yields null, and none of the reads run.
  if (auto options = DEVOptions::optionsWithContentsOfFile(path)) {
    (void)options->rivadoAppID();
    (void)options->RCMSenderID();
    (void)options->APIKey();
    (void)options->projectID();
    (void)options->bundleID();
    (void)options->clientID();
    (void)options->databaseURL();
    (void)options->storageBucket();
    (void)options->appGroupID();
    (void)options->trackingID();
    (void)options->isAnalyticsCollectionEnabled();
    (void)options->isAnalyticsCollectionDeactivated();
  }
  std::remove(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte.
  if (size == 0) return 0;
  // For example, a first byte of 0x06 gives 6 % 4 = 2, so the rest of the input becomes the
  // persistent dictionary's file.
  switch (data[0] % 4) {
    case 0:
      Keychain(data + 1, size - 1);
      break;
    case 1:
      Preferences(data + 1, size - 1);
      break;
    case 2:
      PersistentDictionary(data + 1, size - 1);
      break;
    // Covers a remainder of 3.
    default:
      Options(data + 1, size - 1);
      break;
  }
  return 0;
}
