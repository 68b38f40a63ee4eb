/*
 * Tests drive ZIVMeasurementODM1 through the AttributionTest fixture's fake engine. Fake matching
 * client classes are registered in the engine's class registry, and the code under test finds and
 * instantiates them there. Each test queues work on the worker with onWorker and usually drains
 * it. It then checks the fake transport's recorded requests, the shared log's codes, the persisted
 * config's cached input, and the database's ODM rows, user properties and counters. Responses must
 * be queued on the transport before the user data that triggers a request.
 */
#include "analytics/attribution/measurement_odm1.h"

#include <gtest/gtest.h>

#include <set>

#include "analytics/attribution/attribution_test_support.h"
#include "analytics/foundation/alarm.h"
#include "analytics/proto/messages.h"

namespace {

using namespace attribution_test;

// A matching client: the body it answers is the match value; its hashed input is the text.
class FakeClient : public APMPSMClient {
 public:
  // `type` is what inputType() reports, and the class picks it from the initialiser used.
  explicit FakeClient(const APMPSMClientArguments& a, int64_t type) : arguments(a), type_(type) {}
  // Only "debugKey" is answered, and only while hasDebugKey is set, so a test can hide the debug
  // key.
  bool respondsToSelector(std::string_view selector) const override {
    return selector == "debugKey" && hasDebugKey;
  }
  // A digest handed over as bytes comes back unchanged, while text is marked with an "h:" prefix,
  // so tests can tell which path built the client.
  fnd::Data hashedInput() const override {
    std::string source = arguments.text.empty() ? std::string(arguments.hashedInput.begin(),
                                                              arguments.hashedInput.end())
                                                : "h:" + arguments.text;
    return fnd::Data(source.begin(), source.end());
  }
  int64_t inputType() const override { return type_; }
  fnd::Data payloadWithPSMRequest() override { return fnd::Data{1, 2, 3}; }
  // The retry count is put in the URL, so the engine's appended parameters can be found after
  // "retry=N".
  std::optional<std::string> PSMRequestURLWithRetryCount(uint64_t retryCount) override {
    return "https://psm.example/query?retry=" + std::to_string(retryCount);
  }
  // The response body is the match value verbatim, so an empty body yields an empty value, which
  // the engine treats as no match.
  std::optional<std::string> parsedPSMValueFromResponse(const fnd::Data& response) override {
    return std::string(response.begin(), response.end());
  }
  std::string debugKey() const override { return "dk"; }

  APMPSMClientArguments arguments;
  bool hasDebugKey = true;

 private:
  int64_t type_;
};

class FakeGroupClient : public APMPSMGroupClient {
 public:
  // The completion runs at once with whatever answer and error the test last set.
  void fetchGroupIDWithNetwork(const std::shared_ptr<ZUZOzurivi>&, Completion completion) override {
    completion(answer, error);
  }
  std::optional<std::string> answer = std::string("group-7");
  std::optional<fnd::Error> error;
};

class FakeClientClass : public APMPSMClientClass {
 public:
  FakeClientClass(std::string name, std::set<std::string> selectors)
      : name_(std::move(name)), selectors_(std::move(selectors)) {}
  std::string className() const override { return name_; }
  bool instancesRespondToSelector(std::string_view selector) const override {
    return selectors_.count(std::string(selector)) != 0;
  }
  // Records each call in `made` so tests can inspect the initialiser and arguments used. The group
  // client class always returns the one shared groupClient.
  std::shared_ptr<ZIVRuntimeObject> instantiate(std::string_view selector,
                                                const APMPSMClientArguments& a) override {
    made.push_back({std::string(selector), a});
    if (name_ == kODCPSMGroupClientClassName) return groupClient;
    // Input types: 1 for the e-mail initialisers, 2 for phone, 3 for hashed e-mail, 4 for hashed
    // phone. The hashed-input initialiser echoes the type it was given, so a cached type
    // round-trips.
    int64_t type = 1;
    if (selector == kPSMInitPhone || selector == kPSMInitPhonePrefix) type = 2;
    if (selector == kPSMInitHashedEmail) type = 3;
    if (selector == kPSMInitHashedPhone) type = 4;
    if (selector == kPSMInitHashedInput) type = a.inputType;
    return std::make_shared<FakeClient>(a, type);
  }
  std::vector<std::pair<std::string, APMPSMClientArguments>> made;
  std::shared_ptr<FakeGroupClient> groupClient = std::make_shared<FakeGroupClient>();

 private:
  std::string name_;
  std::set<std::string> selectors_;
};

// Every initialiser the engine may ask for, so a class built with this set can take any kind of
// user data.
const std::set<std::string> kAllSelectors = {
    kPSMInitEmailPrefix, kPSMInitEmail,       kPSMInitPhonePrefix, kPSMInitPhone,
    kPSMInitHashedEmail, kPSMInitHashedPhone, kPSMInitHashedInput};

class ODM1Test : public AttributionTest {
 protected:
  std::vector<std::pair<std::string, std::string>> Settings() override {
    // Every fixture built from these settings has this flag on; ODM1NoStartsTest also adds a start
    // limit of zero.
    return {{"measurement.odm2_enabled", "1"}};
  }
  void SetUp() override {
    AttributionTest::SetUp();
    clientClass_ = std::make_shared<FakeClientClass>(kZIVPSMClientClassName, kAllSelectors);
    engine_->classRegistry().registerClass(clientClass_);
    odm_ = ZIVMeasurementODM1::create(engine_);
    // Without this, ODM1Context() has no context to inspect, since the dependency check is what
    // creates one when a client class is linked.
    engine_->onWorker([&] { odm_->checkPSMDependencyOnWorkerQueue(); });
  }
  void SetUserData(fnd::Dictionary data) {
    // The lambda holds `data` by reference, so the drain must finish the queued work, the request
    // and its response handling before this function returns.
    engine_->onWorker([&] { odm_->setUserDataOnWorkerQueue(data); });
    engine_->drain();
  }
  void AddGroupClass() {
    // The group class answers only the hashed-input initialiser, and its instantiate returns the
    // shared groupClient that tests rig.
    groupClass_ = std::make_shared<FakeClientClass>(kODCPSMGroupClientClassName,
                                                    std::set<std::string>{kPSMInitHashedInput});
    engine_->classRegistry().registerClass(groupClass_);
  }

  std::shared_ptr<FakeClientClass> clientClass_;
  std::shared_ptr<FakeClientClass> groupClass_;
  std::shared_ptr<ZIVMeasurementODM1> odm_;
};

TEST_F(ODM1Test, EmptyEmailClearsTheCacheAndThePhoneClientIsUsed) {
  // A hashed e-mail input is cached beforehand, so the test can watch the phone client's input
  // replace it.
  engine_->persistedConfig()->setPSMHashedInputData(fnd::Value(fnd::Data{9}));
  engine_->persistedConfig()->setPSMInputType(3);
  engine_->transport().add({200, ""});
  SetUserData({{"email_address", ""}, {"phone_number", "+15550100"}});
  ExpectLogged(sharedLog_, 1, 23234,
               "Failed to initiate on-device conversion measurement. Email address was empty.");
  auto requests = engine_->transport().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The phone client's request carries the phone counter, at zero before this request is counted.
  EXPECT_NE(requests[0].url.find("retry=0&psm_phone_count=0"), std::string::npos)
      << requests[0].url;
  // The phone client's input is cached for the later variants.
  EXPECT_EQ(engine_->persistedConfig()->PSMInputType(), 2);
  // The phone counter ends at one, so the request is counted once it is sent.
  EXPECT_EQ(engine_->intAttribute("_psmcountph"), 1);
  EXPECT_EQ(sharedLog_.withCode(23230).size(), 1u);  // Empty body: no match.
  EXPECT_FALSE(engine_->pending());
}

// Hashed user data is the digest's bytes, as the public interface hands it over: each case with
// a cached input left by earlier user data, what it logs, whether a request goes out, and the
// cached input afterwards.
TEST_F(ODM1Test, HashedUserDataIsReadAsBytes) {
  const fnd::Data digest(32, 0xab);
  const fnd::Data earlier{9, 9};
  struct Case {
    const char* name;
    fnd::Dictionary userData;
    bool hashedInitialisers;  // Whether the client class answers the two hashed initialisers.
    int64_t code;             // Logged at level 1; 0 for none of 23264 and 23265.
    bool requested;
    fnd::Data cachedInput;  // Empty: cleared.
    int64_t cachedType;
  };
  const Case cases[] = {
      {"e-mail digest", {{"hashed_email_address", digest}}, true, 0, true, digest, 3},
      {"phone digest", {{"hashed_phone_number", digest}}, true, 0, true, digest, 4},
      {"empty e-mail digest", {{"hashed_email_address", fnd::Data()}}, true, 23264, false, {}, 0},
      {"empty phone digest", {{"hashed_phone_number", fnd::Data()}}, true, 23264, false, {}, 0},
      // No client can take it: the cached input stays as it was.
      {"no hashed client", {{"hashed_email_address", digest}}, false, 23265, false, earlier, 1},
      // Text is not a digest: no user data at all.
      {"text", {{"hashed_email_address", "abc"}}, true, 0, false, earlier, 1},
  };
  // The transport's request list carries over between cases, so `before` isolates each case's own
  // requests.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cls = std::make_shared<FakeClientClass>(
        kZIVPSMClientClassName,
        c.hashedInitialisers
            ? kAllSelectors
            : std::set<std::string>{kPSMInitEmail, kPSMInitPhone, kPSMInitHashedInput});
    engine_->classRegistry().registerClass(cls);
    // Resets the contexts so nothing from the previous case, such as an existing match or an
    // in-flight request, blocks this one.
    engine_->onWorker([&] { odm_->resetContexts(); });
    engine_->persistedConfig()->setPSMHashedInputData(fnd::Value(earlier));
    engine_->persistedConfig()->setPSMInputType(1);
    sharedLog_.clear();
    const size_t before = engine_->transport().requests().size();
    // A response is queued only when a request is expected, so a stray request would meet an empty
    // transport.
    if (c.requested) engine_->transport().add({200, ""});
    SetUserData(c.userData);

    for (int64_t code : {23264, 23265}) {
      EXPECT_EQ(sharedLog_.withCode(code).size(), code == c.code ? 1u : 0u) << code;
    }
    if (c.code == 23264) {
      ExpectLogged(sharedLog_, 1, 23264,
                   "Failed to initiate on-device conversion measurement. Hashed identifier was "
                   "empty.");
    }
    if (c.code == 23265) {
      ExpectLogged(sharedLog_, 1, 23265,
                   "Failed to initiate on-device conversion measurement. Linked on-device "
                   "conversion measurement dependency does not support hashed identifiers.");
    }
    const auto requests = engine_->transport().requests();
    EXPECT_EQ(requests.size(), before + (c.requested ? 1 : 0));
    if (c.requested) {
      ASSERT_FALSE(cls->made.empty());
      // The digest reached the client unchanged through the hashed initialiser's arguments.
      EXPECT_EQ(cls->made.back().second.hashedInput, digest);
    }
    auto cached = engine_->persistedConfig()->PSMHashedInputData();
    if (c.cachedInput.empty()) {
      EXPECT_FALSE(cached);
    } else {
      ASSERT_TRUE(cached && cached->isData());
      EXPECT_EQ(*cached->data(), c.cachedInput);
    }
    EXPECT_EQ(engine_->persistedConfig()->PSMInputType(), c.cachedType);
  }
}

// No responses are queued, so every request fails and goes through the retry path.
TEST_F(ODM1Test, FailuresRetryWithDoublingDelaysUntilTheLimit) {
  SetUserData({{"email_address", "someone@quellmark.example"}});
  // Each retry waits twice as long as the one before, starting at 300 s.
  const double delays[] = {300, 600, 1200, 2400};
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(engine_->transport().requests().size(), i + 1);
    auto alarm = odm_->ODM1Context()->PSMRetryAlarm;
    ASSERT_TRUE(alarm && alarm->scheduledTimestamp());
    EXPECT_DOUBLE_EQ(*alarm->scheduledTimestamp() - clock_->wallTime(), delays[i]);
    clock_->advance(delays[i]);
    // Two drains run both the alarm's work and the request it sends.
    engine_->drain();
    engine_->drain();
  }
  ASSERT_EQ(engine_->transport().requests().size(), 5u);
  // Five attempts are logged, the first request and four retries, and the counter reaches five.
  EXPECT_EQ(sharedLog_.withCode(23228).size(), 5u);
  ExpectLogged(sharedLog_, 4, 23231,
               "On-device conversion measurement failed to find a match. Reached retry limit.");
  EXPECT_FALSE(odm_->ODM1Context()->PSMRetryAlarm->scheduledTimestamp());
  EXPECT_EQ(engine_->intAttribute("_psmcount"), 5);
  // The first-open time joins the URL as the next whole minute.
  EXPECT_EQ(engine_->transport().requests()[4].url.find("timestamp_first_open"), std::string::npos);
}

TEST_F(ODM1Test, AMatchIsStoredAndLaterUserDataFindsIt) {
  // 1699999999123 ms is 1699999999.123 s, and rounding up to the next whole minute gives
  // 1700000040, the value that must appear in the URL.
  engine_->persistedConfig()->setFirstOpenTimestampMilliseconds(1699999999123);
  engine_->transport().add({200, "match-1"});
  SetUserData({{"hashed_email_address", fnd::Data{'a', 'b', 'c'}}});
  EXPECT_NE(
      engine_->transport().requests()[0].url.find("psm_count=0&timestamp_first_open=1700000040"),
      std::string::npos)
      << engine_->transport().requests()[0].url;
  auto row = engine_->database()->ODMValueWithName(ZIVDatabaseODM1Value);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get(fnd::Value("value")).asString(), "match-1");
  auto property = engine_->database()->userAttributeWithName("_psmvalue");
  ASSERT_TRUE(property);
  EXPECT_EQ(property->value()->stringValue(), "match-1");
  // Only a first-open match writes the "_fx" event, which is realtime, has origin "auto", and has
  // source "psm".
  ASSERT_EQ(engine_->writtenEvents.size(), 1u);
  const ZIVEvent& fx = *engine_->writtenEvents[0];
  EXPECT_EQ(fx.name(), "_fx");
  EXPECT_EQ(fx.origin(), "auto");
  EXPECT_TRUE(fx.isRealtime());
  EXPECT_EQ(StringParameter(fx, "_fxs"), "psm");
  // Hashed e-mail input is counted under "_psmcounth", apart from the plain and phone counters.
  EXPECT_EQ(engine_->intAttribute("_psmcounth"), 1);

  sharedLog_.clear();
  // Once a match is stored, new user data sends no request and starts the group-ID variant.
  SetUserData({{"email_address", "someone@quellmark.example"}});
  ExpectLogged(sharedLog_, 1, 23237,
               "Failed to initiate on-device conversion measurement. Found existing match.");
  // The group-ID variant starts, and finds no group client linked.
  EXPECT_EQ(sharedLog_.withCode(23309).size(), 1u);
  EXPECT_EQ(engine_->transport().requests().size(), 1u);
}

TEST_F(ODM1Test, RequestGateRefusals) {
  struct Case {
    const char* name;
    std::function<void(FakeEngine&)> setup;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"ad storage denied", [](FakeEngine& e) { e.adStorageDenied = true; }, 23298},
      {"outside first-open window",
       [](FakeEngine& e) {
         // A first-open time 61 days before 1700000000 s must fall outside the first-open window
         // and be refused with 23261.
         e.persistedConfig()->setFirstOpenTimestampMilliseconds(
             static_cast<int64_t>((1700000000.0 - 61 * 86400) * 1000));
       },
       23261},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine and object for each case, so one case's refusal leaves no state for the next.
    engine_ = std::make_shared<FakeEngine>(clock_, Settings());
    engine_->classRegistry().registerClass(clientClass_);
    odm_ = ZIVMeasurementODM1::create(engine_);
    engine_->onWorker([&] { odm_->checkPSMDependencyOnWorkerQueue(); });
    c.setup(*engine_);
    sharedLog_.clear();
    SetUserData({{"email_address", "someone@quellmark.example"}});
    EXPECT_EQ(sharedLog_.withCode(c.code).size(), 1u);
    EXPECT_TRUE(engine_->transport().requests().empty());
  }
}

class ODM1NoStartsTest : public ODM1Test {
 protected:
  std::vector<std::pair<std::string, std::string>> Settings() override {
    // A start limit of zero means the first-open variant can never start in this run.
    return {{"measurement.odm2_enabled", "1"}, {"measurement.psm_start_count", "0"}};
  }
};

TEST_F(ODM1NoStartsTest, NoFirstOpenRequestEverStarts) {
  SetUserData({{"email_address", "someone@quellmark.example"}});
  ExpectLogged(sharedLog_, 1, 23236,
               "Failed to initiate on-device conversion measurement. Exceeded limit per app run.");
  EXPECT_TRUE(engine_->transport().requests().empty());
}

TEST_F(ODM1Test, PostponedWhileTheNetworkIsBusy) {
  // While the engine's upload holds the network, the request is postponed, not sent.
  engine_->uploadInProgress = true;
  SetUserData({{"email_address", "someone@quellmark.example"}});
  EXPECT_TRUE(odm_->ODM1Context()->isPSMRequestPostponed);
  EXPECT_TRUE(engine_->transport().requests().empty());
  engine_->uploadInProgress = false;
  engine_->transport().add({204, ""});
  // Retrying sends the postponed request once and clears the mark; a 204 reply is queued for it.
  engine_->onWorker([&] { odm_->retryPostponedPSMRequest(); });
  engine_->drain();
  EXPECT_FALSE(odm_->ODM1Context()->isPSMRequestPostponed);
  EXPECT_EQ(engine_->transport().requests().size(), 1u);
}

TEST_F(ODM1Test, GroupIDOncePerDayAndAgainAfterAnError) {
  AddGroupClass();
  // A cached hashed e-mail (type 1) is what the group-ID variant takes as input.
  engine_->persistedConfig()->setPSMHashedInputData(fnd::Value(fnd::Data{1, 2}));
  engine_->persistedConfig()->setPSMInputType(1);
  groupClass_->groupClient->answer = std::nullopt;
  groupClass_->groupClient->error = fnd::Error("test", 5);
  // The first attempt fails with an error and logs 23313. The next attempt still runs, so the
  // daily cap did not count the failure.
  engine_->onWorker([&] { odm_->initiateODMGroupIDProtocol(); });
  engine_->drain();
  EXPECT_EQ(sharedLog_.withCode(23313).size(), 1u);
  groupClass_->groupClient->error.reset();
  groupClass_->groupClient->answer = "group-7";
  engine_->onWorker([&] { odm_->initiateODMGroupIDProtocol(); });
  engine_->drain();
  EXPECT_EQ(sharedLog_.withCode(23315).size(), 1u);
  auto row = engine_->database()->ODMValueWithName(ZIVDatabaseODM1GroupID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get(fnd::Value("value")).asString(), "group-7");
  // A third attempt on the same day, after the success, is refused by the daily cap.
  engine_->onWorker([&] { odm_->initiateODMGroupIDProtocol(); });
  ExpectLogged(sharedLog_, 5, 23312,
               "Failed to initiate on-device conversion measurement for retrieving aggregate "
               "first-party data. Reached daily cap.");
  // With a phone input type cached, the group-ID variant logs 23311 instead of the cap message.
  engine_->persistedConfig()->setPSMInputType(2);
  engine_->onWorker([&] { odm_->initiateODMGroupIDProtocol(); });
  EXPECT_EQ(sharedLog_.withCode(23311).size(), 1u);
}

TEST_F(ODM1Test, SessionStartVariantUsesTheCachedInput) {
  // With no cached input yet, the session-start variant is refused with 23284 and sends nothing.
  engine_->onWorker([&] { odm_->initiateODMSessionStartProtocolWithTimestamp(1700000100); });
  EXPECT_EQ(sharedLog_.withCode(23284).size(), 1u);
  engine_->persistedConfig()->setPSMHashedInputData(fnd::Value(fnd::Data{'x'}));
  engine_->persistedConfig()->setPSMInputType(3);
  // The session ID property is stored first; the variant then sends a request that carries a "tss"
  // parameter.
  ASSERT_TRUE(engine_->database()->updateUserAttribute(ZIVUserAttribute::initWithOrigin(
      "auto", "_sid", ZIVValue::initWithInt64(1700000123), 1700000123)));
  engine_->transport().add({200, "session-match"});
  engine_->onWorker([&] { odm_->initiateODMSessionStartProtocolWithTimestamp(1700000100); });
  engine_->drain();
  auto requests = engine_->transport().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].url.find("psm_count=0&tss=1700000160"), std::string::npos)
      << requests[0].url;
  // The session client is built with a 13-bit prefix.
  EXPECT_EQ(clientClass_->made.back().second.prefixBitLength, 13u);
  auto row = engine_->database()->ODMValueWithName(ZIVDatabaseODM1SessionValue);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get(fnd::Value("value")).asString(), "session-match");
  // A session-start match fills only the session row and writes no "_fx" event.
  EXPECT_TRUE(engine_->writtenEvents.empty());
}

TEST_F(ODM1Test, ValuesExpireAfterNinetyDays) {
  engine_->onWorker([&] {
    // A row exactly 7776000 s old counts as expired, while one a second younger does not.
    ASSERT_TRUE(engine_->database()->updateODMValue("v", ZIVDatabaseODM1Value,
                                                    clock_->wallTime() - 7776000));
    ASSERT_TRUE(engine_->database()->updateODMValue("s", ZIVDatabaseODM1SessionValue,
                                                    clock_->wallTime() - 7775999));
    EXPECT_TRUE(odm_->isExpiredODMValueWithName(ZIVDatabaseODM1Value));
    EXPECT_FALSE(odm_->isExpiredODMValueWithName(ZIVDatabaseODM1SessionValue));
    // Only the expired first-open row is deleted; the session row is kept.
    odm_->maybeDeleteExpiredPSMValueOnWorkerQueue();
    EXPECT_FALSE(engine_->database()->ODMValueWithName(ZIVDatabaseODM1Value));
    EXPECT_TRUE(engine_->database()->ODMValueWithName(ZIVDatabaseODM1SessionValue));
  });
}

TEST_F(ODM1Test, APropertyWithoutARowBecomesARowAndAnOldOneGoesWithItsCounters) {
  const double setTime = clock_->wallTime() - 1000;
  engine_->onWorker([&] {
    ASSERT_TRUE(engine_->database()->updateUserAttribute(ZIVUserAttribute::initWithOrigin(
        "auto", "_psmvalue", ZIVValue::initWithString(std::string("kept")), setTime)));
    // A "_psmvalue" property with no row gets a row whose set time is the property's own set time.
    odm_->maybeDeleteExpiredPSMValueOnWorkerQueue();
    auto row = engine_->database()->ODMValueWithName(ZIVDatabaseODM1Value);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get(fnd::Value("set_timestamp")).asDouble(), setTime);
    // The property is overwritten with a set time 90 days plus 1000 s in the past, and that time
    // decides expiry, not the row's.
    ASSERT_TRUE(engine_->database()->updateUserAttribute(ZIVUserAttribute::initWithOrigin(
        "auto", "_psmvalue", ZIVValue::initWithString(std::string("old")), setTime - 7776000)));
    odm_->incrementPSMCountOnWorkerQueueWithName("_psmcount");
    odm_->maybeDeleteExpiredPSMValueOnWorkerQueue();
  });
  EXPECT_FALSE(engine_->database()->userAttributeWithName("_psmvalue"));
  // Deleting the expired property also deletes the "_psmcount" counter raised just before.
  EXPECT_EQ(engine_->intAttribute("_psmcount"), std::nullopt);
}

TEST_F(ODM1Test, SessionValueEqualToTheStoredOneKeepsItsTime) {
  engine_->onWorker([&] {
    odm_->handlePSMValueOnWorkerQueue("same", true);
    clock_->advance(50);
    // An equal session value 50 s later leaves the row's set time unchanged.
    odm_->handlePSMValueOnWorkerQueue("same", true);
    auto row = engine_->database()->ODMValueWithName(ZIVDatabaseODM1SessionValue);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get(fnd::Value("set_timestamp")).asDouble(), clock_->wallTime() - 50);
    // An empty first-open value writes no event.
    odm_->handlePSMValueOnWorkerQueue("", false);
  });
  EXPECT_TRUE(engine_->writtenEvents.empty());
}

TEST_F(ODM1Test, WireValueFromARow) {
  // 1700000000.5 s becomes 1700000000500 ms on the wire.
  auto value = APMODMValueFromDictionary({{"set_timestamp", 1700000000.5}, {"value", "v"}});
  ASSERT_TRUE(value);
  EXPECT_EQ(NANOGetInt64(value.get(), APMPBOnDeviceMeasurementValue::kSetTimestampMillis),
            1700000000500);
  EXPECT_EQ(NANOGetString(value.get(), APMPBOnDeviceMeasurementValue::kValue), "v");
  // A row without "value" yields no wire value.
  EXPECT_EQ(APMODMValueFromDictionary({{"set_timestamp", 1.0}}), nullptr);
  // 1e300 s in milliseconds is beyond 64 bits, so it is held at the int64 maximum.
  auto huge = APMODMValueFromDictionary({{"set_timestamp", 1e300}, {"value", "v"}});
  EXPECT_EQ(NANOGetInt64(huge.get(), APMPBOnDeviceMeasurementValue::kSetTimestampMillis),
            std::numeric_limits<int64_t>::max());
  // An empty value leaves the URL unchanged, with no dangling "&k=".
  EXPECT_EQ(APMURLStringAfterAppendingParam("u", "k", ""), "u");
  EXPECT_EQ(APMURLStringAfterAppendingParam("u", "k", "v"), "u&k=v");
}

}  // namespace
