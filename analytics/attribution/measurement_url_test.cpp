/*
 * Tests of ZIVMeasurementURL against the AttributionTest fixture's engine, which records instead
 * of sending. Link tests run handleOpenURLOnWorkerQueue through the worker and then read what the
 * engine kept: internal and listener events, the persisted ad campaign buffer, and the log lines
 * in sharedLog_. Cache, hour-rounding, launch, preview-header and user-activity tests call the
 * static helpers directly. Deferred-deep-link tests script the transport's replies and drain the
 * worker, the main run loop and the worker again before checking retry state, pending flags and
 * delivered links.
 */
#include "analytics/attribution/measurement_url.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "analytics/attribution/attribution_test_support.h"
#include "analytics/proto/messages.h"
#include "platform/dispatch/run_loop.h"

namespace {

using namespace attribution_test;

// Each test gets a fresh ZIVMeasurementURL that holds the fixture engine weakly, so the engine_
// shared pointer must outlive url_.
class URLTest : public AttributionTest {
 protected:
  void SetUp() override {
    AttributionTest::SetUp();
    url_ = ZIVMeasurementURL::create(engine_);
  }
  // The lambda captures by reference and the checks right after each Open expect the event already
  // recorded, so onWorker must finish the work before returning. The default time of 1700000000
  // seconds reappears as the event timestamp and as 1700000000000 ms in the campaign info.
  void Open(const std::string& link, std::optional<fnd::Dictionary> extra = std::nullopt,
            double time = 1700000000) {
    engine_->onWorker([&] { url_->handleOpenURLOnWorkerQueue(link, std::nullopt, time, extra); });
  }
  // Returns nullptr when no buffer was persisted or it is not data, which lets tests assert that a
  // link wrote no campaign info.
  std::shared_ptr<APMPBAdCampaignInfo> CampaignInfo() {
    auto buffer = engine_->persistedConfig()->adCampaignInfoBuffer();
    if (!buffer || !buffer->isData()) return nullptr;
    return APMPBAdCampaignInfo::initWithBuffer(*buffer->data());
  }
  std::shared_ptr<ZIVMeasurementURL> url_;
};

// One link carrying every known parameter. utm_ names lose their prefix, utm_id becomes
// campaign_id, cis becomes _cis, and gad_ names such as gad_campaignid pass through unchanged. The
// unknown "other" and the fragment are dropped.
TEST_F(URLTest, CampaignParametersOfALink) {
  Open(
      "myapp://open/path?utm_source=news&utm_medium=email&utm_campaign=spring&utm_term=t"
      "&utm_content=c&gclid=G1&gad_source=1&gad_campaignid=9&aclid=a&anid=n&cp1=x&cis=c"
      "&utm_id=77&dclid=D&srsltid=S&utm_creative_format=f&utm_marketing_tactic=m"
      "&utm_source_platform=p&sfmc_id=s&gbraid=B&other=z#frag");
  // One link yields exactly one internal event and one listener event.
  ASSERT_EQ(engine_->internalEvents.size(), 1u);
  ASSERT_EQ(engine_->listenerEvents.size(), 1u);
  const ZIVEvent& event = *engine_->internalEvents[0];
  EXPECT_EQ(event.name(), "_cmp");
  EXPECT_EQ(event.origin(), "auto");
  EXPECT_EQ(event.timestamp(), 1700000000);
  const std::map<std::string, std::string> expected = {{"source", "news"},
                                                       {"medium", "email"},
                                                       {"campaign", "spring"},
                                                       {"term", "t"},
                                                       {"content", "c"},
                                                       {"gclid", "G1"},
                                                       {"gad_source", "1"},
                                                       {"gad_campaignid", "9"},
                                                       {"aclid", "a"},
                                                       {"anid", "n"},
                                                       {"cp1", "x"},
                                                       {"_cis", "c"},
                                                       {"campaign_id", "77"},
                                                       {"dclid", "D"},
                                                       {"srsltid", "S"},
                                                       {"creative_format", "f"},
                                                       {"marketing_tactic", "m"},
                                                       {"source_platform", "p"},
                                                       {"sfmc_id", "s"},
                                                       {"gbraid", "B"}};
  for (const auto& [name, value] : expected) EXPECT_EQ(StringParameter(event, name), value) << name;
  EXPECT_FALSE(StringParameter(event, "other"));
  EXPECT_FALSE(StringParameter(event, "utm_source"));

  // The campaign info keeps gclid, gbraid and gad_source, with the event time in milliseconds. Its
  // two gad entries match the link's two gad_ parameters, gad_source and gad_campaignid.
  auto info = CampaignInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(NANOGetString(info.get(), APMPBAdCampaignInfo::kGclid), "G1");
  EXPECT_EQ(NANOGetString(info.get(), APMPBAdCampaignInfo::kGbraid), "B");
  EXPECT_EQ(NANOGetString(info.get(), APMPBAdCampaignInfo::kGadSource), "1");
  EXPECT_EQ(NANOGetInt64(info.get(), APMPBAdCampaignInfo::kTimestampMillis), 1700000000000);
  auto entries = NANOGetArray(info.get(), APMPBAdCampaignInfo::kDeepLinkGadParams,
                              &APMPBDeepLinkGadParamsEntry::messageClass());
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u);
}

// Code 23001 marks a query with no required campaign parameter, even alongside utm_term, aclid,
// cp1 or cis. Code 23000 marks a missing or empty query.
TEST_F(URLTest, LinksThatAreNotCampaignLinks) {
  struct Case {
    const char* link;
    int64_t code;
  } cases[] = {
      {"myapp://open?utm_content=c", 23001},
      {"myapp://open?utm_term=t&aclid=a&cp1=x&cis=c", 23001},
      {"myapp://open", 23000},
      {"myapp://open?", 23000},
      {"myapp://open?utm_source=%E0%A4&utm_medium=%ZZ", 23001},  // Escapes that do not decode.
  };
  // The log is cleared per case so each link is shown to log its code exactly once.
  for (const auto& c : cases) {
    sharedLog_.clear();
    Open(c.link);
    EXPECT_EQ(sharedLog_.withCode(c.code).size(), 1u) << c.link;
  }
  // None of the rejected links produced an event or touched the campaign buffer.
  EXPECT_TRUE(engine_->internalEvents.empty());
  EXPECT_FALSE(engine_->persistedConfig()->adCampaignInfoBuffer());
}

// Each required campaign parameter alone makes a link a campaign link.
TEST_F(URLTest, EachRequiredParameterAloneMakesACampaignLink) {
  // utm_content is added to every link to show that the one listed parameter alone passes
  // validation, with no 23001 logged. Any gad_-prefixed name counts, as gad_anything shows.
  const struct {
    const char* parameter;
    const char* translated;
  } cases[] = {
      {"utm_campaign", "campaign"}, {"gclid", "gclid"},
      {"utm_medium", "medium"},     {"utm_source", "source"},
      {"gbraid", "gbraid"},         {"utm_id", "campaign_id"},
      {"dclid", "dclid"},           {"srsltid", "srsltid"},
      {"sfmc_id", "sfmc_id"},       {"gad_anything", "gad_anything"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameter);
    engine_->internalEvents.clear();
    sharedLog_.clear();
    Open(std::string("myapp://open?utm_content=c&") + c.parameter + "=v");
    ASSERT_EQ(engine_->internalEvents.size(), 1u);
    EXPECT_EQ(StringParameter(*engine_->internalEvents[0], c.translated), "v");
    EXPECT_TRUE(sharedLog_.withCode(23001).empty());
  }
}

// An empty gad_ value still makes the link valid, but the empty value is neither carried into the
// event nor written as campaign info.
TEST_F(URLTest, AnEmptyGadParameterMakesTheLinkValidButIsDropped) {
  Open("myapp://open?gad_x=");
  ASSERT_EQ(engine_->internalEvents.size(), 1u);
  EXPECT_FALSE(StringParameter(*engine_->internalEvents[0], "gad_x"));
  EXPECT_FALSE(CampaignInfo());
}

// With utm_source given twice, "first" is kept.
TEST_F(URLTest, ARepeatedParameterKeepsItsFirstValue) {
  Open("myapp://open?utm_source=first&utm_source=second");
  ASSERT_EQ(engine_->internalEvents.size(), 1u);
  EXPECT_EQ(StringParameter(*engine_->internalEvents[0], "source"), "first");
}

TEST_F(URLTest, OriginFromTheReferrerHost) {
  struct Case {
    std::optional<std::string> referrer;
    const char* origin;
  } cases[] = {
      {"https://www.rivado.com/search?q=1", "gs"},
      {"https://rivado.co.uk/", "gs"},
      {"https://rivado.de", "gs"},
      {"https://user@www.rivado.com:443/x", "gs"},
      {"https://rivado.com.aut/", "gs"},
      {"https://news.rivado.com/", "auto"},
      {"https://www.rivado.comx/", "auto"},
      {"https://www.Rivado.com/", "auto"},
      {"not a url", "auto"},
      {"", "auto"},
      {std::nullopt, "auto"},
  };
  for (const auto& c : cases) {
    engine_->internalEvents.clear();
    std::optional<fnd::Dictionary> extra;
    // The referrer travels only as "_ref" in the extra parameters and never appears as an event
    // parameter.
    if (c.referrer) extra = fnd::Dictionary{{"_ref", *c.referrer}};
    Open("myapp://open?utm_source=s", extra);
    ASSERT_EQ(engine_->internalEvents.size(), 1u);
    EXPECT_EQ(engine_->internalEvents[0]->origin(), c.origin) << c.referrer.value_or("(none)");
    EXPECT_FALSE(StringParameter(*engine_->internalEvents[0], "_ref"));
  }
  // The referrer comes only from the caller, never from the link's own query.
  engine_->internalEvents.clear();
  // A _ref inside the link's own query is ignored, so the origin stays "auto".
  Open("myapp://open?utm_source=s&_ref=https://www.rivado.com/");
  // The caller's referrer decides the origin even when the query names a rivado host, so this case
  // also gives "auto".
  Open("myapp://open?utm_source=s&_ref=https://www.rivado.com/",
       fnd::Dictionary{{"_ref", "https://news.example/"}});
  ASSERT_EQ(engine_->internalEvents.size(), 2u);
  for (const auto& event : engine_->internalEvents) {
    EXPECT_EQ(event->origin(), "auto");
    EXPECT_FALSE(StringParameter(*event, "_ref"));
  }
}

// The first open, 1700000500250 ms, is later than the event's 1700000000 s. The event is raised to
// 1700000500250 / 1000 = 1700000500.25 seconds.
TEST_F(URLTest, EventTimeNeverBeforeTheFirstOpen) {
  engine_->persistedConfig()->setFirstOpenTimestampMilliseconds(1700000500250);
  Open("myapp://open?utm_source=s", std::nullopt, 1700000000);
  ASSERT_EQ(engine_->internalEvents.size(), 1u);
  EXPECT_DOUBLE_EQ(engine_->internalEvents[0]->timestamp(), 1700000500.25);
}

// With no device ID and consent status 2, gclid, dclid and srsltid are removed from both the event
// and the campaign info. gbraid is kept in both. Status 3 alone then allows click IDs.
TEST_F(URLTest, ClickIdentifiersNeedTrackingOrADeviceID) {
  engine_->deviceID.reset();
  engine_->consentStatus = 2;
  Open("myapp://open?gclid=G&dclid=D&srsltid=S&gbraid=B");
  ASSERT_EQ(engine_->internalEvents.size(), 1u);
  const ZIVEvent& event = *engine_->internalEvents[0];
  EXPECT_FALSE(StringParameter(event, "gclid"));
  EXPECT_FALSE(StringParameter(event, "dclid"));
  EXPECT_FALSE(StringParameter(event, "srsltid"));
  EXPECT_EQ(StringParameter(event, "gbraid"), "B");
  auto info = CampaignInfo();
  ASSERT_TRUE(info);
  EXPECT_FALSE(NANOHasField(info.get(), APMPBAdCampaignInfo::kGclid));
  EXPECT_EQ(NANOGetString(info.get(), APMPBAdCampaignInfo::kGbraid), "B");
  engine_->consentStatus = 3;
  EXPECT_TRUE(url_->shouldAllowClickID());
}

// Only a caller-supplied _cc of 1 renames the event to "_cmpx". A _cc in the query, or a value of
// 2, leaves "_cmp".
TEST_F(URLTest, TheCcNumberNamesTheEvent) {
  Open("myapp://open?utm_source=s", fnd::Dictionary{{"_cc", fnd::Value::Int64(1)}});
  Open("myapp://open?utm_source=s&_cc=1");
  Open("myapp://open?utm_source=s", fnd::Dictionary{{"_cc", fnd::Value::Int64(2)}});
  ASSERT_EQ(engine_->internalEvents.size(), 3u);
  EXPECT_EQ(engine_->internalEvents[0]->name(), "_cmpx");
  EXPECT_EQ(engine_->internalEvents[1]->name(), "_cmp");
  EXPECT_EQ(engine_->internalEvents[2]->name(), "_cmp");
}

// A click timestamp becomes the click_timestamp parameter. Calling handleNonFirstOpenEventURL on
// the worker logs 23163 at level 2 and records nothing. Called from the test thread it hops to the
// worker, hence the drain, and the rivado referrer yields origin "gs".
TEST_F(URLTest, ClickTimestampAndTheOffQueueGuard) {
  engine_->onWorker([&] {
    url_->handleOpenURLOnWorkerQueue("myapp://open?utm_source=s", fnd::Value::Int64(1699999999000),
                                     1700000000, std::nullopt);
    url_->handleNonFirstOpenEventURL("myapp://open?utm_source=s", 1700000000);
  });
  engine_->drain();
  ASSERT_EQ(engine_->internalEvents.size(), 1u);
  EXPECT_EQ(IntParameter(*engine_->internalEvents[0], "click_timestamp"), 1699999999000);
  ExpectLogged(sharedLog_, 2, 23163,
               "Do not call handleNonFirstOpenOpenURL on the measurement worker queue");
  url_->handleNonFirstOpenEventURL("myapp://open?utm_source=s", 1700000000,
                                   std::string("https://rivado.com/"));
  engine_->drain();
  ASSERT_EQ(engine_->internalEvents.size(), 2u);
  EXPECT_EQ(engine_->internalEvents[1]->origin(), "gs");
}

// Division truncates toward zero before one hour is subtracted. So -1 counts as hour 0 and gives
// -3600000, while -3600001 counts as hour -1 and gives -7200000. For max, 2562047788015 whole
// hours give 9223372036854000000, minus 3600000. min stays at the bound.
TEST_F(URLTest, RoundedToThePreviousHour) {
  struct Case {
    int64_t ms;
    int64_t expected;
  } cases[] = {
      {7200000, 3600000},
      {3600001, 0},
      {3599999, -3600000},
      {0, -3600000},
      {-1, -3600000},
      {-3600001, -7200000},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
      {std::numeric_limits<int64_t>::max(), 9223372036850400000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZIVAttributionTimestampMillisRoundedToPreviousHour(c.ms), c.expected) << c.ms;
  }
}

// A nullopt referrer erases the stored one. Expiry is strictly more than ttl in either direction:
// 1100 is exactly 100 and not expired, 1100.5 and 899 are. The fixture's remote TTL is 604800 s,
// so 1000 + 604800 keeps the cache and one second more clears it. After a clear, no timestamp is
// stored, so even a ttl of 0 never expires.
TEST_F(URLTest, AttributionCache) {
  ZIVUserDefaults& store = engine_->userDefaults();
  ZIVSetAttributionCache(store, "myapp://a", std::string("https://ref.example/"), 1000);
  EXPECT_EQ(store.stringForKey(ZIVUserDefaultsDeepLinkKey), "myapp://a");
  EXPECT_EQ(store.doubleForKey(ZIVUserDefaultsDeepLinkOpenTimestampInSecondsKey), 1000);
  EXPECT_EQ(store.stringForKey(ZIVUserDefaultsDeepLinkReferrerKey), "https://ref.example/");
  ZIVSetAttributionCache(store, "myapp://b", std::nullopt, 1000);
  EXPECT_FALSE(store.stringForKey(ZIVUserDefaultsDeepLinkReferrerKey));
  EXPECT_FALSE(ZIVIsAttributionCacheExpired(store, 100, 1100));
  EXPECT_TRUE(ZIVIsAttributionCacheExpired(store, 100, 1100.5));
  EXPECT_TRUE(ZIVIsAttributionCacheExpired(store, 100, 899));
  EXPECT_FALSE(ZIVClearAttributionCacheIfExpired(*engine_->remoteConfig(), store, 1000 + 604800));
  EXPECT_TRUE(ZIVClearAttributionCacheIfExpired(*engine_->remoteConfig(), store, 1001 + 604800));
  EXPECT_FALSE(store.objectForKey(ZIVUserDefaultsDeepLinkKey));
  EXPECT_FALSE(ZIVIsAttributionCacheExpired(store, 0, 1e12));
}

// The browsing-web activity supplies the cached link and referrer, taking precedence over the
// launch URL here. The preview switch is read only from the launch URL: sgtm_debug_enable=1 with a
// key sets the X-Gtm-Server-Preview header.
TEST_F(URLTest, LaunchFillsTheCacheAndOnlyTheLaunchURLSwitchesPreview) {
  ZIVUserDefaults& store = engine_->userDefaults();
  auto activity = std::make_shared<ZIVUserActivity>(kZIVUserActivityTypeBrowsingWeb,
                                                    "https://app.example/item?utm_source=web",
                                                    "https://www.rivado.com/");
  fnd::Dictionary userInfo{
      {kZIVLaunchOptionsUserActivityDictionaryKey,
       fnd::Dictionary{
           {kZIVLaunchOptionsUserActivityKey, fnd::Value(std::shared_ptr<fnd::Record>(activity))}}},
      {kZIVLaunchOptionsURLKey, "myapp://x?sgtm_debug_enable=1&sgtm_preview_key=KEY"}};
  ZIVMeasurementURL::handleStoredURLAfterAppLaunchWithNotification(userInfo, store, 5);
  EXPECT_EQ(store.stringForKey(ZIVUserDefaultsDeepLinkKey),
            "https://app.example/item?utm_source=web");
  EXPECT_EQ(store.stringForKey(ZIVUserDefaultsDeepLinkReferrerKey), "https://www.rivado.com/");
  auto headers = ZIVMeasurementURL::SGTMPreviewHeaders();
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->get("X-Gtm-Server-Preview").asString(), "KEY");

  // A launch with only a URL caches that URL. Its enable value 2 neither sets nor clears the
  // headers.
  ZIVMeasurementURL::handleStoredURLAfterAppLaunchWithNotification(
      {{kZIVLaunchOptionsURLKey, "myapp://y?sgtm_debug_enable=2"}}, store, 6);
  EXPECT_EQ(store.stringForKey(ZIVUserDefaultsDeepLinkKey), "myapp://y?sgtm_debug_enable=2");
  EXPECT_TRUE(ZIVMeasurementURL::SGTMPreviewHeaders());  // "2" changes nothing.
  ZIVMeasurementURL::handleSGTMDebugModeWithURL("myapp://z?sgtm_debug_enable=0");
  EXPECT_FALSE(ZIVMeasurementURL::SGTMPreviewHeaders());
  // The shared monitor's debug flag outlives this test, so it is reset here.
  ZIVMonitor::sharedMonitor()->setSGTMDebugModeEnabled(false);
}

// A writer alternately sets and clears the headers 2000 times while the reader checks that every
// non-null copy holds exactly one "key-" entry, never a half-replaced dictionary.
TEST_F(URLTest, PreviewHeadersAreReplacedAndReadWhole) {
  std::atomic<bool> torn{false};
  std::thread writer([] {
    for (int i = 0; i < 2000; ++i) {
      ZIVMeasurementURL::setSGTMPreviewHeaders(
          i % 2 ? std::nullopt
                : std::optional<fnd::Dictionary>(fnd::Dictionary{
                      {ZIVMeasurementSGTMPreviewHTTPHeaderName, "key-" + std::to_string(i)}}));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto headers = ZIVMeasurementURL::SGTMPreviewHeaders();
    if (headers &&
        (headers->size() != 1 ||
         headers->get(ZIVMeasurementSGTMPreviewHTTPHeaderName).asString().rfind("key-", 0) != 0)) {
      torn = true;
    }
  }
  writer.join();
  EXPECT_FALSE(torn);
  // The headers are static, so they are cleared for later tests.
  ZIVMeasurementURL::setSGTMPreviewHeaders(std::nullopt);
}

// A null activity logs 23003 at level 7, and a non-browsing type logs 23006 at level 3. A browsing
// activity with an empty URL also yields nullopt.
TEST_F(URLTest, UserActivityDeepLink) {
  EXPECT_FALSE(ZIVMeasurementURL::deepLinkFromUserActivity(nullptr));
  ExpectLogged(sharedLog_, 7, 23003, "User Activity is empty. User Activity");
  ZIVUserActivity other("com.example.handoff", "https://app.example/");
  EXPECT_FALSE(ZIVMeasurementURL::deepLinkFromUserActivity(&other));
  ExpectLogged(sharedLog_, 3, 23006, "User Activity does not have Deep Link. User Activity");
  ZIVUserActivity empty(kZIVUserActivityTypeBrowsingWeb, "");
  EXPECT_FALSE(ZIVMeasurementURL::deepLinkFromUserActivity(&empty));
}

// ---- Deferred deep links.

class DeferredDeepLinkTest : public URLTest {
 protected:
  // Sets the plist flag so the feature gate passes unless a test removes it.
  void SetUp() override {
    URLTest::SetUp();
    engine_->info[ZIVDeferredDeepLinkEnabledPlistKey] = fnd::Value(true);
  }
  bool ShouldAllow() {
    bool allowed = false;
    engine_->onWorker([&] { allowed = url_->shouldAllowRequestDeferredDeepLink(); });
    return allowed;
  }
  // The reply arrives through the main run loop and its handling returns to the worker, so all
  // three drains are needed before the results can be checked.
  void Request() {
    engine_->onWorker([&] { url_->requestDeferredDeepLink(); });
    engine_->drain();
    dispatch::RunLoop::main().runUntilIdle();
    engine_->drain();
  }
};

// The URL follows ZIVGetDeferredDeepLinkURLFormat with the fixture's SDK version, device ID and
// app ID. The debug argument appends ddl_test=1, and consent appends gcs, dma and npa. A 204
// settles retrieval as 0, schedules one update, and sets pending on then off.
TEST_F(DeferredDeepLinkTest, TheRequestURL) {
  engine_->adPersonalizationValue = 0;
  engine_->arguments = {"quellmark", "-DebugDeferredDeepLink"};
  engine_->transport().add({204, ""});
  Request();
  auto requests = engine_->transport().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].url,
            "https://adservice.rivado.example/pagead/conversion/app/deeplink?sdk_version=120500"
            "&rdid=AAAA-BBBB&id_type=idfa&bundleid=1:123:ios:abc&retry=0&ddl_test=1&gcs=G111"
            "&dma=1&npa=1");
  EXPECT_EQ(engine_->pendingHistory, (std::vector<bool>{true, false}));
  EXPECT_EQ(engine_->persistedConfig()->deferredDeepLinkRetrievalComplete(), fnd::Value::Int64(0));
  EXPECT_EQ(engine_->updateScheduleCount, 1);
  // Denied ad user data adds dma_cps=-. An app-store build drops ddl_test even though the debug
  // argument is still present.
  engine_->adUserDataDenied = true;
  engine_->fromAppStore = true;
  Request();
  EXPECT_NE(engine_->transport().requests()[1].url.find("&dma=1&dma_cps=-&npa=1"),
            std::string::npos);
  EXPECT_EQ(engine_->transport().requests()[1].url.find("ddl_test"), std::string::npos);
}

// Without a network object nothing is sent, pending is never set, no retry is counted and no
// update is scheduled.
TEST_F(DeferredDeepLinkTest, WithoutANetworkObjectNothingIsSentOrCounted) {
  engine_->dropNetwork();
  Request();
  EXPECT_TRUE(engine_->transport().requests().empty());
  EXPECT_TRUE(engine_->pendingHistory.empty());
  EXPECT_FALSE(engine_->pending());
  EXPECT_EQ(engine_->persistedConfig()->deferredDeepLinkRetryCount(), 0);
  EXPECT_EQ(engine_->updateScheduleCount, 0);
}

// Each flag flip adds one denying gate with its own code: 23196 for unknown limited ad tracking
// and 23252 for denied ad storage. A missing plist key denies without logging. Five retries log
// 23195 and mark retrieval complete as 1, after which 23194 reports it as already retrieved.
TEST_F(DeferredDeepLinkTest, Gates) {
  EXPECT_TRUE(ShouldAllow());
  ExpectLogged(sharedLog_, 7, 23197, "Deferred Deep Link feature enabled");
  engine_->knowsLimitedAdTracking = false;
  EXPECT_FALSE(ShouldAllow());
  EXPECT_EQ(sharedLog_.withCode(23196).size(), 1u);
  engine_->adStorageDenied = true;
  EXPECT_FALSE(ShouldAllow());
  EXPECT_EQ(sharedLog_.withCode(23252).size(), 1u);
  engine_->info.clear();
  sharedLog_.clear();
  EXPECT_FALSE(ShouldAllow());
  EXPECT_TRUE(sharedLog_.entries().empty());
  engine_->info[ZIVDeferredDeepLinkEnabledPlistKey] = fnd::Value(true);
  engine_->persistedConfig()->setDeferredDeepLinkRetryCount(5);
  EXPECT_FALSE(ShouldAllow());
  ExpectLogged(sharedLog_, 3, 23195, "Failed to retrieve Deferred Deep Link. Reached retry limit");
  EXPECT_EQ(engine_->persistedConfig()->deferredDeepLinkRetrievalComplete(), fnd::Value::Int64(1));
  EXPECT_FALSE(ShouldAllow());
  ExpectLogged(sharedLog_, 7, 23194, "Already retrieved Deferred Deep Link. Skipping");
}

class DeferredDeepLinkOffTest : public DeferredDeepLinkTest {
 protected:
  // The server setting measurement.ddl.enabled of "0" turns the feature off.
  std::vector<std::pair<std::string, std::string>> Settings() override {
    return {{"measurement.ddl.enabled", "0"}};
  }
};

// When disabled, 23193 is the only code from the 23000 range that is logged.
TEST_F(DeferredDeepLinkOffTest, OnlyOneLine) {
  EXPECT_FALSE(ShouldAllow());
  for (auto code : sharedLog_.codes()) {
    if (code >= 23000 && code < 24000 && code != 23193) ADD_FAILURE() << code;
  }
  ExpectLogged(sharedLog_, 5, 23193, "Deferred Deep Link feature disabled");
}

TEST_F(DeferredDeepLinkTest, Answers) {
  struct Case {
    const char* name;
    ScriptedTransport::Reply reply;
    std::optional<int64_t> settled;
    int64_t retries;
    int64_t code;
  };
  // Answers the server gave settle retrieval as 0 with no retry, including a 304, a body without a
  // usable deeplink, garbage, deep nesting (23202) and an undelivered link (23204). A 500 or a
  // transport error leaves retrieval unsettled, counts one retry and logs 23199.
  const std::vector<Case> cases = {
      {"304 empty", {304, ""}, 0, 0, 23201},
      {"no deeplink", {200, R"({"timestamp":5})"}, 0, 0, 0},
      {"deeplink not a URL", {200, R"({"deeplink":"not a url"})"}, 0, 0, 0},
      {"garbage", {200, "\x01\x02{{{"}, 0, 0, 23202},
      {"deeply nested", {200, std::string(100000, '[')}, 0, 0, 23202},
      {"server error", {500, R"({"deeplink":"myapp://x?utm_source=s"})"}, std::nullopt, 1, 23199},
      {"transport error", {0, "", true}, std::nullopt, 1, 23199},
      {"link delivered nowhere",
       {200, R"({"deeplink":"myapp://x?utm_source=s","timestamp":7})"},
       0,
       0,
       23204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->persistedConfig()->setDeferredDeepLinkRetrievalComplete(std::nullopt);
    engine_->persistedConfig()->setDeferredDeepLinkRetryCount(0);
    sharedLog_.clear();
    engine_->transport().add(c.reply);
    Request();
    EXPECT_EQ(engine_->persistedConfig()->deferredDeepLinkRetrievalComplete(),
              c.settled ? std::optional<fnd::Value>(fnd::Value::Int64(*c.settled)) : std::nullopt);
    EXPECT_EQ(engine_->persistedConfig()->deferredDeepLinkRetryCount(), c.retries);
    if (c.code != 0) {
      EXPECT_EQ(sharedLog_.withCode(c.code).size(), 1u);
    }
    // No case yields a campaign event, and pending is cleared every time.
    EXPECT_TRUE(engine_->internalEvents.empty());
    EXPECT_FALSE(engine_->pending());
  }
}

// When the application takes deep links, the engine receives the link along with the response
// info. The campaign event then gets _cis "ddp", the body's gclid, and the link's utm_campaign.
TEST_F(DeferredDeepLinkTest, ALinkTheApplicationTakesBecomesACampaignEvent) {
  engine_->appTakesDeepLinks = true;
  engine_->transport().add(
      {200, R"({"deeplink":"myapp://promo?utm_campaign=c1","gclid":"GG","timestamp":1234})"});
  Request();
  ASSERT_EQ(engine_->deliveredLinks.size(), 1u);
  EXPECT_EQ(engine_->deliveredLinks[0].first, "myapp://promo?utm_campaign=c1");
  EXPECT_EQ(engine_->deliveredLinks[0].second->get("timestamp").asInt(), 1234);
  ASSERT_EQ(engine_->internalEvents.size(), 1u);
  const ZIVEvent& event = *engine_->internalEvents[0];
  EXPECT_EQ(event.name(), "_cmp");
  EXPECT_EQ(StringParameter(event, "_cis"), "ddp");
  EXPECT_EQ(StringParameter(event, "gclid"), "GG");
  EXPECT_EQ(StringParameter(event, "campaign"), "c1");
}

}  // namespace
