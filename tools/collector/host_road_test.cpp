// The real program against the loopback collector: the host executable is launched with a home of
// its own (QUELLMARK_HOME), its analytics requests sent to the collector (--service-url), and
// driven through its console on standard input (--dart -), as a Dart side would drive it. What
// it stored is read back from its database and settings files once it has exited.
//
// The upload is made the way the engine makes it when the user switches away from the
// application: {"app": "resignActive"}. The engine listens for that only once its start-up has
// finished, so the test repeats resign and activate until the collector has seen the request it
// waits for.
//
// A stored configuration stays fresh for at least 60 s (the least cache time), and a fetch is
// only made when it is stale: a second launch within that minute never fetches. Tests that need
// a second fetch age the stored update time in the database between launches instead of waiting
// for the wall clock.

#include "tools/collector/host_road_test_support.h"

namespace {

TEST_F(HostRoadTest, LoggedEventsArriveAsOneBatchStampedAndChecksummedAndA204EmptiesTheQueue) {
  StartCollector("", Config(kAppID, {{"measurement.quality.checksum", "1"}}));
  auto host = Launch();
  host->Send(Analytics("setUserProperty", Json::array({"favourite_food", "pasta"})));
  host->Send(Analytics("setUserId", Json::array({"user-42"})));
  host->Send(LogEvent("level_up", {{"level", 7}, {"character", "dana"}}));
  host->Send(LogEvent("select_content", {{"content_type", "map"}}));
  host->Send(
      LogEvent("purchase", {{"currency", "EUR"},
                            {"value", 12.5},
                            {"items", Json::array({{{"item_id", "sku-1"}, {"price", 7.5}},
                                                   {{"item_id", "sku-2"}, {"price", 5}}})}}));
  ASSERT_TRUE(DriveUntil(*host, IsUpload)) << host->Log();
  ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
  EXPECT_EQ(host->Quit(), 0);
  collector_->stop();

  std::vector<Json> uploads;
  const Json* config = nullptr;
  std::vector<Json> lines = Lines();
  for (const Json& line : lines) {
    if (IsUpload(line)) uploads.push_back(line);
    if (line["request"] == "config" && !config) config = &line;
  }
  // The settings fetch came first: the query of the configuration request, unconditional.
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->at("path"), std::string("/config/app/") + kAppID);
  EXPECT_EQ(config->at("query"),
            (Json{{"platform", "macos"}, {"runtime_version", "0"}, {"zuz_version", "120500"}}));
  EXPECT_EQ(config->at("headers"), Json::object());
  EXPECT_EQ(config->at("status"), 200);

  ASSERT_EQ(uploads.size(), 1u) << lines.size();
  const Json& batch = uploads[0]["batch"];
  ASSERT_FALSE(batch["bundles"].empty()) << uploads[0].dump();
  EXPECT_EQ(AppEvents(uploads[0]),
            (std::vector<std::string>{"level_up", "select_content", "purchase"}));
  const Json upload = batch["bundles"][0]["upload_timestamp_millis"];
  for (const Json& bundle : batch["bundles"]) {
    EXPECT_EQ(bundle["upload_timestamp_millis"], upload);
    EXPECT_EQ(bundle["library_version"], 120500);
    EXPECT_EQ(bundle["app_id"], "com.example.quellmark");
    ASSERT_TRUE(bundle.contains("checksum")) << bundle.dump();
    EXPECT_EQ(bundle["checksum_valid"], true);
  }
  // The ecommerce items travel as nested parameters.
  for (const Json& bundle : batch["bundles"]) {
    for (const Json& event : bundle["events"]) {
      if (event["name"] == "purchase") {
        EXPECT_EQ(event["params"]["items"].size(), 2u);
      }
    }
  }
  // The 204 emptied the queue; the configuration of the 200 is stored.
  const std::string db = Database();
  EXPECT_EQ(Count(db, "queue"), 0);
  EXPECT_EQ(Count(db, "raw_events"), 0);
  auto stored = Query(db, "SELECT remote_config_data IS NOT NULL FROM app_metadata");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0], "1");
}

TEST_F(HostRoadTest, ASecondFetchIsConditionalAndA304IsRecorded) {
  StartCollector("", Config(kAppID));
  auto host = Launch();
  LogEvents(*host, {"first_run"});
  ASSERT_TRUE(DriveUntil(*host, IsUpload)) << host->Log();
  ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
  ASSERT_EQ(host->Quit(), 0);
  for (const Json& line : Lines()) {
    if (line["request"] == "config") {
      ASSERT_EQ(line["status"], 200);
    }
  }

  const std::string db = Database();
  const auto before = Query(db, "SELECT remote_config_timestamp FROM app_metadata");
  AgeStoredConfiguration();
  const size_t firstRun = LineCount();
  host = Launch();
  LogEvents(*host, {"second_run"});
  ASSERT_TRUE(DriveUntil(*host, [&](const Json& line) {
    return IsUpload(line) && AppEvents(line) == std::vector<std::string>{"second_run"};
  })) << host->Log();
  ASSERT_EQ(host->Quit(), 0);
  std::vector<Json> lines = Lines();
  const Json* fetch = nullptr;
  for (size_t i = firstRun; i < lines.size(); ++i) {
    if (lines[i]["request"] == "config") fetch = &lines[i];
  }
  ASSERT_NE(fetch, nullptr);
  EXPECT_EQ(fetch->at("status"), 304);
  EXPECT_TRUE(fetch->at("headers").contains("If-None-Match")) << fetch->dump();
  EXPECT_EQ(fetch->at("headers")["If-Modified-Since"], "Tue, 14 Nov 2023 22:13:20 GMT");
  // The 304 recorded a new update time, later than the aged one.
  const auto after = Query(db, "SELECT remote_config_timestamp FROM app_metadata");
  ASSERT_EQ(after.size(), 1u);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_GT(std::stod(after[0][0]), std::stod(before[0][0]) - 7200);
}

TEST_F(HostRoadTest, AConfigurationForAnotherAppIsRefusedAndUploadsGoOn) {
  StartCollector("", Config("1:999:ios:ffff", {{"measurement.upload.interval", "60000"}}));
  auto host = Launch();
  LogEvents(*host, {"level_up"});
  ASSERT_TRUE(DriveUntil(*host, IsUpload)) << host->Log();
  ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
  ASSERT_EQ(host->Quit(), 0);
  const std::string db = Database();
  auto stored = Query(db, "SELECT remote_config_data IS NULL FROM app_metadata");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0], "1");
  // The configuration was answered with a 200, and refused (the transaction rolled back).
  bool served = false;
  for (const Json& line : Lines()) {
    served = served || (line["request"] == "config" && line["status"] == 200);
  }
  EXPECT_TRUE(served);
  // The update time is still recorded, so the refused configuration is not asked for again at
  // once; nothing was persisted of its caching headers.
  auto time = Query(db, "SELECT remote_config_timestamp FROM app_metadata");
  EXPECT_NE(time[0][0], "NULL");
  auto persisted = PersistedWith("/rivado/measurement/config_etag");
  EXPECT_FALSE(persisted.has_value());
}

// Each fault of the first upload. An answer the engine saw as a success (a 200 with a garbage or
// huge body) acknowledged the events; after any other fault they are still stored, and a later
// launch delivers each of them once.
TEST_F(HostRoadTest, NetworkFaultsLoseNothing) {
  const std::vector<std::string> faults = {"refused", "reset", "drop", "500", "garbage", "big"};
  const std::vector<std::string> names = {"alpha", "beta", "gamma"};
  for (const std::string& fault : faults) {
    SCOPED_TRACE(fault);
    fs::remove_all(hostHome_);
    fs::create_directories(hostHome_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.clear();
    }
    bool acknowledged = false;
    if (fault == "refused") {
      const RefusingPort refusing;
      auto host = Launch(refusing.url());
      LogEvents(*host, names);
      host->Send(R"({"app": "resignActive"})");
      // The settings fetch that comes first fails; the engine says so.
      ASSERT_TRUE(WaitForLog(*host, "I-ACS023128]")) << host->Log();
      ASSERT_EQ(host->Quit(), 0);
      EXPECT_EQ(Count(Database(), "raw_events WHERE name IN ('alpha', 'beta', 'gamma')"), 3);
    } else {
      StartCollector("upload=" + fault, Config(kAppID));
      auto host = Launch();
      LogEvents(*host, names);
      ASSERT_TRUE(DriveUntil(*host, IsUpload)) << host->Log();
      // The engine has had its answer: a failed or a successful upload. A refusal (500) is sent
      // again at once, in halves, and the collector accepts those.
      acknowledged = fault == "garbage" || fault == "big" || fault == "500";
      ASSERT_TRUE(acknowledged ? WaitForDelivery(*host) : WaitForRetryCounted(*host))
          << host->Log();
      ASSERT_EQ(host->Quit(), 0);
      if (fault == "500") {
        std::multiset<std::string> delivered;
        for (const Json& line : Lines()) {
          if (!IsUpload(line) || line["status"] != 204) continue;
          for (const std::string& name : AppEvents(line)) delivered.insert(name);
        }
        for (const std::string& name : names) EXPECT_EQ(delivered.count(name), 1u) << name;
      }
      const std::string db = Database();
      // The app's events have left the raw table for a bundle (the engine's own engagement
      // events of the later switches may still be raw).
      EXPECT_EQ(Count(db, "raw_events WHERE name IN ('alpha', 'beta', 'gamma')"), 0);
      if (acknowledged) {
        EXPECT_EQ(Count(db, "queue"), 0);
      } else {
        EXPECT_GE(Count(db, "queue"), 1);  // Bundled, not sent.
      }
    }
    if (acknowledged) continue;
    // A later launch against a collector that answers delivers every event once.
    ExpectRelaunchDeliversEachOnce(names);
  }
}

// A host killed while its upload is in flight: every event is either acknowledged by the
// collector or still queued, and at most that one batch arrives twice.
TEST_F(HostRoadTest, AHostKilledDuringAnUploadLosesNothing) {
  const std::vector<std::string> names = {"one", "two", "three", "four"};
  StartCollector("upload=delay:10000", Config(kAppID));
  auto host = Launch();
  LogEvents(*host, names);
  ASSERT_TRUE(DriveUntil(*host, IsUpload)) << host->Log();
  host->Kill();  // SIGKILL while the collector holds the answer back.
  std::vector<std::string> inFlight;
  for (const Json& line : Lines()) {
    if (IsUpload(line)) inFlight = AppEvents(line);
  }
  EXPECT_EQ(inFlight, names);
  EXPECT_GE(Count(Database(), "queue"), 1);

  host.reset();
  // Never acknowledged, so all of it comes again: the one in-flight batch, once more.
  ExpectRelaunchDeliversEachOnce(names);
}

// A quit while the collector holds back its answer to an upload (3 s, well within the quit's 20 s
// and the network time-out): the quit waits for the answer, so the delivered bundles are deleted
// before the process ends and a relaunch sends none of them again.
TEST_F(HostRoadTest, AQuitWaitsForTheAnswerToAnUploadInFlight) {
  const std::vector<std::string> names = {"answered_one", "answered_two"};
  StartCollector("upload=delay:3000", Config(kAppID));
  auto host = Launch();
  LogEvents(*host, names);
  ASSERT_TRUE(DriveUntil(*host, IsUpload)) << host->Log();
  ASSERT_EQ(host->Quit(), 0);
  host.reset();

  StartCollector("", Config(kAppID));
  auto again = Launch();
  again->Send(LogEvent("after_quit", {{"n", 1}}));
  ASSERT_TRUE(DriveUntil(*again, [](const Json& line) {
    if (!IsUpload(line) || line["status"] != 204) return false;
    const std::vector<std::string> events = AppEvents(line);
    return std::find(events.begin(), events.end(), "after_quit") != events.end();
  })) << again->Log();
  ASSERT_TRUE(WaitForDelivery(*again)) << again->Log();
  ASSERT_EQ(again->Quit(), 0);
  std::multiset<std::string> delivered;
  for (const Json& line : Lines()) {
    if (!IsUpload(line) || line["status"] != 204) continue;
    for (const std::string& name : AppEvents(line)) delivered.insert(name);
  }
  for (const std::string& name : names) EXPECT_EQ(delivered.count(name), 1u) << name;
}

// A collector that holds the answer longer than the served network time-out (30 s, the shortest
// allowed): the engine gives up on the request, keeps its bundles and counts the retry, and a
// later launch delivers each event once.
TEST_F(HostRoadTest, AnAnswerSlowerThanTheNetworkTimeOutLosesNothing) {
  const std::vector<std::string> names = {"slow_one", "slow_two"};
  StartCollector("upload=delay:35000",
                 Config(kAppID, {{"measurement.network.network_timeout", "30000"}}));
  auto host = Launch();
  LogEvents(*host, names);
  ASSERT_TRUE(DriveUntil(*host, IsUpload)) << host->Log();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForRetryCounted(*host)) << host->Log();
  // The engine gave up on its own time-out, before the held answer came.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
  ASSERT_EQ(host->Quit(), 0);
  EXPECT_EQ(Count(Database(), "raw_events WHERE name IN ('slow_one', 'slow_two')"), 0);
  EXPECT_GE(Count(Database(), "queue"), 1);  // Bundled, not acknowledged.

  host.reset();
  ExpectRelaunchDeliversEachOnce(names);
}

// Two launches on one home: the second keeps the app instance ID, the user properties and the
// first-open state, and only the first launch writes "_f". Nothing is uploaded (the service URL
// is a loopback port that refuses connections, and the app never switches away).
TEST_F(HostRoadTest, ASecondLaunchKeepsIdentityPropertiesAndFirstOpen) {
  const RefusingPort refusing;
  const std::string nowhere = refusing.url();
  auto appInstanceID = [](const Host& host) -> std::string {
    for (const Json& line : host.Output()) {
      if (line.value("channel", "") == std::string(kAnalytics) + "getAppInstanceId") {
        return line["reply"][0].is_string() ? line["reply"][0].get<std::string>() : "";
      }
    }
    return "";
  };
  auto run = [&](bool first) {
    auto host = Launch(nowhere);
    if (first) host->Send(Analytics("setUserProperty", Json::array({"favourite_food", "pasta"})));
    EXPECT_TRUE(LogAndStore(*host, first ? "first_launch" : "second_launch")) << host->Log();
    host->Send(Analytics("getAppInstanceId", nullptr));
    EXPECT_EQ(host->Quit(), 0);
    return appInstanceID(*host);
  };
  const std::string firstID = run(true);
  ASSERT_EQ(firstID.size(), 32u);
  const std::string db = Database();
  const std::string properties =
      "SELECT name, origin, set_timestamp, value FROM user_attributes ORDER BY name";
  const auto propertiesBefore = Query(db, properties);
  ASSERT_FALSE(propertiesBefore.empty());
  auto firstOpen = PersistedWith("/rivado/measurement/first_open_timestamp_ms");
  ASSERT_TRUE(firstOpen);

  const std::string secondID = run(false);
  EXPECT_EQ(secondID, firstID);
  EXPECT_EQ(Query(db, properties), propertiesBefore);
  auto persisted = PersistedWith("/rivado/measurement/previous_first_open_count");
  ASSERT_TRUE(persisted);
  EXPECT_EQ(persisted->get(fnd::Value("/rivado/measurement/previous_first_open_count")),
            fnd::Value::Int64(1));
  auto rows = Query(db, "SELECT timestamp FROM raw_events WHERE name = '_f'");
  ASSERT_EQ(rows.size(), 1u);
  // The row's time is in seconds; the stored first-open time in milliseconds.
  const fnd::Value stored =
      firstOpen->get(fnd::Value("/rivado/measurement/first_open_timestamp_ms"));
  EXPECT_NEAR(std::stod(rows[0][0]) * 1000, static_cast<double>(stored.asInt()), 1.0);
  EXPECT_EQ(Count(db, "raw_events WHERE name = 'second_launch'"), 1);
}

// The experiments client asks the experiments server about the engine's settings SDK with the
// identity's diversion key (the one the engine persisted), so that the server can place this
// installation in an experiment arm. The first fetch comes about 10 s after start.
TEST_F(HostRoadTest, TheExperimentsRequestCarriesTheSettingsSDKWithTheIdentitysDiversionID) {
  StartCollector("", Config(kAppID));
  auto host = Launch();
  ASSERT_TRUE(DriveUntil(*host, [](const Json& line) { return line["request"] == "experiments"; }))
      << host->Log();
  ASSERT_EQ(host->Quit(), 0);
  EXPECT_EQ(host->Log().find("I-ACS860001"), std::string::npos) << "Diversion key is empty";

  const char* kKey = "/rivado/measurement/diversion_key";
  auto persisted = PersistedWith(kKey);
  ASSERT_TRUE(persisted.has_value());
  const fnd::Value key = persisted->get(fnd::Value(kKey));
  ASSERT_TRUE(key.isString());
  EXPECT_EQ(key.asString().size(), 5u);
  for (const Json& line : Lines()) {
    if (line["request"] != "experiments") continue;
    const Json& request = line["experiment_request"];
    EXPECT_EQ(request["app_property"]["platform"], "macos") << line.dump();
    ASSERT_TRUE(request.contains("client_properties")) << line.dump();
    ASSERT_EQ(request["client_properties"].size(), 1u) << line.dump();
    const Json& client = request["client_properties"][0];
    EXPECT_EQ(client["sdk_name"], "duv_udiredururo");
    EXPECT_EQ(client["diversion_id"], key.asString() + "-duv_udiredururo");
    EXPECT_EQ(client["sdk_version"], 120500);
  }
}

// A campaign link reaches the engine both ways a desktop application is asked to open one: as the
// launch argument (handed over in the launch notification, so the first open reports it) and as
// a link opened while the program runs (the console's openURL, through the application delegate
// to the analytics library). Each becomes a "_cmp" event carrying the link's source, medium and
// campaign in the upload.
TEST_F(HostRoadTest, CampaignLinksOpenedAtLaunchAndWhileRunningArriveAsCampaignEvents) {
  StartCollector("", Config(kAppID));
  std::map<std::string, Json> campaigns;  // The "_cmp" parameters uploaded, by medium.
  auto collect = [&campaigns](const Json& line) {
    if (!IsUpload(line)) return;
    for (const Json& bundle : line["batch"]["bundles"]) {
      for (const Json& event : bundle["events"]) {
        if (event["name"] == "_cmp" && event["params"].contains("medium")) {
          campaigns[event["params"]["medium"].get<std::string>()] = event["params"];
        }
      }
    }
  };
  auto host =
      Launch("", {"quellmark://open?utm_source=letter&utm_medium=launch&utm_campaign=spring"});
  ASSERT_TRUE(DriveUntil(*host, [&](const Json& line) {
    collect(line);
    return campaigns.count("launch") > 0;
  })) << host->Log();
  host->Send(
      R"({"app": "openURL", "url": "quellmark://open?utm_source=board&utm_medium=console&utm_campaign=autumn"})");
  ASSERT_TRUE(DriveUntil(*host, [&](const Json& line) {
    collect(line);
    return campaigns.count("console") > 0;
  })) << host->Log();
  ASSERT_EQ(host->Quit(), 0);

  EXPECT_EQ(campaigns["launch"]["source"], "letter") << campaigns["launch"].dump();
  EXPECT_EQ(campaigns["launch"]["campaign"], "spring");
  EXPECT_EQ(campaigns["console"]["source"], "board") << campaigns["console"].dump();
  EXPECT_EQ(campaigns["console"]["campaign"], "autumn");
  EXPECT_EQ(campaigns.size(), 2u);
  bool printed = false;
  for (const Json& line : host->Output()) {
    printed = printed || (line.value("app", "") == "openURL" &&
                          line.value("url", "").find("utm_medium=console") != std::string::npos);
  }
  EXPECT_TRUE(printed);
}

}  // namespace
