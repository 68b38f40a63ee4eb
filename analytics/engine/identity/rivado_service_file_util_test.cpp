/*
 * Checks that the options file is found in a bundle directory and is read only when its root is a
 * dictionary. The same file path is rewritten for each case.
 */
#include "analytics/engine/identity/rivado_service_file_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/test_home.h"

namespace {

TEST(RivadoServiceFileUtilTest, ReadsOnlyADictionaryOptionsFile) {
  fnd::ScopedTestHome home;
  const std::string bundlePath = fnd::JoinPath(home.path(), "Bundle");
  ASSERT_TRUE(fnd::CreateDirectories(bundlePath));
  const std::string file = fnd::JoinPath(bundlePath, "RivadoService-Info.plist");
  {
    fnd::Bundle bundle(bundlePath);
    EXPECT_EQ(ZIVRivadoServiceFileUtil::rivadoServiceInfoPlistPath(bundle), std::nullopt);
    EXPECT_EQ(ZIVRivadoServiceFileUtil::dictionaryFromRivadoServiceInfoPlist(bundle), std::nullopt);
  }

  // Serialises a value to property-list bytes for use as file content.
  auto bytes = [](const fnd::Value& value) {
    auto data = fnd::PropertyList::ToData(value);
    return std::string(data->begin(), data->end());
  };
  struct Case {
    const char* name;
    std::string content;
    std::optional<fnd::Dictionary> expected;
  };
  const fnd::Dictionary options = {{"RIVADO_APP_ID", "1:2:ios:3"}, {"API_KEY", "k"}};
  // Only the dictionary case reads back; an array root, truncated markup and an empty file all
  // give nullopt.
  const std::vector<Case> cases = {
      {"dictionary", bytes(options), options},
      {"array", bytes(fnd::Array{"RIVADO_APP_ID"}), std::nullopt},
      {"not a property list", "<plist><dict><key>", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fnd::WriteFileAtomically(file, c.content)) << c.name;
    fnd::Bundle bundle(bundlePath);
    // The path is found in every case, whatever the file holds, so the read alone decides the
    // result.
    EXPECT_EQ(ZIVRivadoServiceFileUtil::rivadoServiceInfoPlistPath(bundle), file) << c.name;
    EXPECT_EQ(ZIVRivadoServiceFileUtil::dictionaryFromRivadoServiceInfoPlist(bundle), c.expected)
        << c.name;
  }
}

}  // namespace
