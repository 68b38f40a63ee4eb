// Served bytes far larger in memory than on the wire, through the real program and the loopback
// collector: a configuration fetched, a configuration an earlier build stored, an experiments
// reply. Each is refused before it is decoded, with a line, and what was kept from before stays.

#include <string>
#include <vector>

#include "analytics/config/experiments/experiment.h"
#include "analytics/config/experiments/experiment_database.h"
#include "analytics/config/experiments/experiment_flag.h"
#include "analytics/config/experiments/experiment_snapshot.h"
#include "analytics/config/experiments/experiment_task_manager.h"
#include "platform/foundation/property_list.h"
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

// A configuration as an earlier build stored it, without the bound (a million empty settings after
// this app's own), is refused unread at start-up, with a line; the program runs on its defaults,
// stores what the app logs, and the stored bytes stay as they were.
TEST_F(HostServedConfigTest, AStoredConfigurationOfAMillionEmptySettingsIsRefusedAtStartUp) {
  StartCollector("", Config(kAppID, {{"measurement.upload.max_bundles", "77"}}));
  {
    auto first = Launch();
    ASSERT_TRUE(DriveUntil(*first, [](const Json& line) { return line["request"] == "config"; }))
        << first->Log();
    ASSERT_TRUE(WaitForLog(*first, "Successfully fetched configuration")) << first->Log();
    ASSERT_EQ(first->Quit(), 0);
  }
  const std::string db = Database();
  const fnd::Data hostile = EmptySettings(1000000);
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (uint8_t byte : hostile) hex += {kHex[byte >> 4], kHex[byte & 15]};
  (void)Query(db, "UPDATE app_metadata SET remote_config_data = X'" + hex + "'");
  ASSERT_EQ(StoredConfiguration(db), hex);

  auto host = Launch();
  ASSERT_TRUE(WaitForLog(*host, "Cannot retrieve configuration data from database")) << host->Log();
  ASSERT_TRUE(LogAndStore(*host, "after")) << host->Log();
  const int64_t peak = host->PeakResidentBytes();
  ASSERT_EQ(host->Quit(), 0);
  EXPECT_NE(host->Log().find(" fields in " + std::to_string(hostile.size()) + " bytes"),
            std::string::npos)
      << host->Log();
  EXPECT_EQ(StoredConfiguration(db), hex);
  EXPECT_EQ(Count(db, "raw_events WHERE name = 'after'"), 1);
  if (!kSanitized) {
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, int64_t{64} * 1024 * 1024 + 16 * static_cast<int64_t>(hostile.size()));
  }
}

// An experiments reply of a million empty snapshots (2 MB) is refused unread, with a line, as a
// failed fetch: the snapshot an earlier reply brought stays. The first fetch of a run comes about
// 10 s after start when no success is recorded, so the second run starts without the first's.
TEST_F(HostServedConfigTest,
       AnExperimentsReplyOfAMillionEmptySnapshotsIsRefusedAndTheKeptOneStays) {
  const std::vector<std::shared_ptr<APMEExperiment>> experiments{
      APMEExperiment::initWithExperimentID(
          int64_t{7}, std::vector<std::shared_ptr<APMPBFlag>>{
                          APMEFlagWithName(fnd::Value("qm_flag"), fnd::Value(1))})};
  auto snapshot = APMESnapshot::initWithSDKName(std::string("duv_udiredururo"), experiments);
  ASSERT_TRUE(snapshot);
  auto response = APMPBExperimentResponse::initWithBuffer(nullptr);
  fnd::Array items;
  items.push_back(fnd::Value(std::static_pointer_cast<fnd::Record>(snapshot->proto())));
  NANOSetArray(response.get(), APMPBExperimentResponse::kSnapshots, &items);
  StartCollector("", Config(kAppID), *response->protoBuffer());
  auto experimentsDatabase = [this] {
    for (const auto& entry : fs::recursive_directory_iterator(hostHome_)) {
      if (entry.path().filename() == kAPMEDatabaseName) return entry.path().string();
    }
    return std::string();
  };
  auto keptSnapshots = [&] {
    const std::string path = experimentsDatabase();
    return path.empty()
               ? -1
               : Count(path, kAPMEPendingSnapshotTable) + Count(path, kAPMEActivatedSnapshotTable);
  };
  {
    auto first = Launch();
    ASSERT_TRUE(DriveUntil(*first, [](const Json& line) {
      return line["request"] == "experiments";
    })) << first->Log();
    ASSERT_TRUE(WaitForLog(*first, "Successful fetch. Got network response")) << first->Log();
    ASSERT_EQ(first->Quit(), 0);
  }
  ASSERT_EQ(keptSnapshots(), 1);
  // The next run fetches as soon as a fresh install would.
  auto persisted = PersistedWith(kAPMEFetchSuccessTimestampKey);
  ASSERT_TRUE(persisted);
  for (const auto& entry : fs::recursive_directory_iterator(hostHome_)) {
    if (entry.path().extension() != ".plist") continue;
    auto value = fnd::PropertyList::ReadFile(entry.path().string());
    if (!value || !value->dictionary() ||
        !value->dictionary()->contains(fnd::Value(kAPMEFetchSuccessTimestampKey))) {
      continue;
    }
    fnd::Dictionary without = *value->dictionary();
    without.erase(fnd::Value(kAPMEFetchSuccessTimestampKey));
    ASSERT_TRUE(fnd::PropertyList::WriteFile(fnd::Value(without), entry.path().string()));
  }

  fnd::Data hostile = *APMPBExperimentResponse::initWithBuffer(nullptr)->protoBuffer();
  for (int i = 0; i < 1000000; ++i) hostile.insert(hostile.end(), {0x0a, 0x00});
  const size_t before = LineCount();
  StartCollector("", Config(kAppID), hostile);
  auto host = Launch();
  ASSERT_TRUE(DriveUntil(*host, [](const Json& line) { return line["request"] == "experiments"; }))
      << host->Log();
  ASSERT_TRUE(WaitForLog(*host, "Experiment data is invalid")) << host->Log();
  ASSERT_TRUE(LogAndStore(*host, "after")) << host->Log();
  const int64_t peak = host->PeakResidentBytes();
  ASSERT_EQ(host->Quit(), 0);
  const std::string log = host->Log();
  EXPECT_NE(log.find(" fields in " + std::to_string(hostile.size()) + " bytes"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Successful fetch. Got network response"), std::string::npos) << log;
  EXPECT_GT(LineCount(), before);
  EXPECT_EQ(keptSnapshots(), 1);
  if (!kSanitized) {
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, int64_t{64} * 1024 * 1024 + 16 * static_cast<int64_t>(hostile.size()));
  }
}

}  // namespace
