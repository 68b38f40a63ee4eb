// A served configuration far larger in memory than on the wire, through the real program and the
// loopback collector: it is refused before it is decoded, with a line, and the configuration kept
// from before stays in use.

#include <string>
#include <vector>

#include "tools/collector/host_road_test_support.h"

namespace {

using HostServedConfigTest = HostRoadTest;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A configuration for this app of `count` empty settings (two bytes each on the wire).
fnd::Data EmptySettings(size_t count) {
  fnd::Data bytes = *rc_test::Config(kAppID)->protoBuffer();
  bytes.reserve(bytes.size() + 2 * count);
  for (size_t i = 0; i < count; ++i) {
    bytes.push_back(0x22);  // settings, tag 4,
    bytes.push_back(0x00);  // empty.
  }
  return bytes;
}

// The stored configuration's bytes.
std::string StoredConfiguration(const std::string& db) {
  auto rows = Query(db, "SELECT hex(remote_config_data) FROM app_metadata");
  return rows.empty() ? "" : rows[0][0];
}

// A configuration of a million empty settings (a 2 MB body) is refused unread: the program's peak
// memory stays under 64 MB and 16 times the body, the log says why, and the configuration fetched
// before stays stored and in use.
TEST_F(HostServedConfigTest, AConfigurationOfAMillionEmptySettingsIsRefusedWithinItsSize) {
  const fnd::Data kept = Config(kAppID, {{"measurement.upload.max_bundles", "77"}});
  StartCollector("", kept);
  {
    auto first = Launch();
    ASSERT_TRUE(DriveUntil(*first, [](const Json& line) { return line["request"] == "config"; }))
        << first->Log();
    ASSERT_TRUE(WaitForLog(*first, "Successfully fetched configuration")) << first->Log();
    ASSERT_TRUE(LogAndStore(*first, "before")) << first->Log();
    ASSERT_EQ(first->Quit(), 0);
  }
  const std::string db = Database();
  const std::string stored = StoredConfiguration(db);
  ASSERT_FALSE(stored.empty());
  AgeStoredConfiguration();

  const fnd::Data hostile = EmptySettings(1000000);
  StartCollector("", hostile);
  auto host = Launch();
  // What the first run stored goes out first; the fetch follows an upload attempt that finds
  // nothing left to send.
  ASSERT_TRUE(DriveUntil(*host, [&host](const Json&) {
    return host->Log().find("Configuration data is invalid.") != std::string::npos;
  })) << host->Log();
  ASSERT_TRUE(LogAndStore(*host, "after")) << host->Log();
  const int64_t peak = host->PeakResidentBytes();
  ASSERT_EQ(host->Quit(), 0);
  const std::string log = host->Log();
  EXPECT_NE(log.find(" fields in " + std::to_string(hostile.size()) + " bytes"), std::string::npos)
      << log;
  EXPECT_EQ(StoredConfiguration(db), stored);
  if (!kSanitized) {
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, int64_t{64} * 1024 * 1024 + 16 * static_cast<int64_t>(hostile.size()));
  }
}

}  // namespace
