/*
 * Runs a local collector server in-process and checks what it answers and what it reports. The
 * fixture's Start builds a collector from a parsed script and an optional configuration. Post and
 * Get then send one request each through the network client on a dispatch queue and block on a
 * semaphore until the completion handler fills an Answer. The collector's output callback parses
 * each reported line to JSON into a mutex-guarded vector, and Lines() stops the server before
 * copying it. Start must precede any request, and a test that calls Lines() mid-way must Start
 * again before sending more.
 */
#include "tools/collector/collector.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "analytics/foundation/additions.h"
#include "analytics/proto/messages.h"
#include "platform/dispatch/semaphore.h"
#include "platform/foundation/test_home.h"
#include "platform/security/gzip.h"
#include "platform/vendor/utilities/network.h"

namespace {

using collector::Json;

// Holds the three values the completion handler receives. The tests read a missing response with a
// present error as an exchange that was dropped, reset, closed or timed out.
struct Answer {
  std::optional<ZUZOzuriviHTTPResponse> response;
  std::optional<fnd::Data> data;
  std::optional<fnd::Error> error;
};

class CollectorTest : public ::testing::Test {
 protected:
  // Each call replaces server_ with a fresh collector, so scripted queues, counters and seeds
  // begin anew, and base_ moves to the new port. Because ASSERT_TRUE returns from this void
  // function, a failed start leaves base_ unset and the test fails at the assertion.
  void Start(std::map<std::string, std::deque<collector::Action>> script = {},
             std::optional<fnd::Data> config = std::nullopt) {
    collector::Options options;
    options.script = std::move(script);
    options.config = std::move(config);
    // The collector may call this from its handler threads, hence the lock around lines_.
    options.output = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(Json::parse(line));
    };
    server_ = std::make_unique<collector::Collector>(std::move(options));
    ASSERT_TRUE(server_->start());
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  // The timeout is set on the shared client, so it also governs later requests until another call
  // resets it. Every upload goes to the path "/a".
  Answer Post(const fnd::Data& body, double timeout = 10) {
    network_.setTimeoutInterval(timeout);
    Answer answer;
    network_.postURL(base_ + "/a", body, queue_, false, Capture(&answer));
    // done_ is signalled once per completed request, so each wait pairs with exactly the request
    // just sent.
    EXPECT_EQ(done_.wait(), dispatch::WaitResult::kSuccess);
    return answer;
  }
  Answer Get(const std::string& path, const ZUZOzuriviHeaders& headers = {}) {
    network_.setTimeoutInterval(10);
    Answer answer;
    network_.getURL(base_ + path, headers, queue_, false, Capture(&answer));
    EXPECT_EQ(done_.wait(), dispatch::WaitResult::kSuccess);
    return answer;
  }
  // answer points at a local of Post, Get or postTo. It stays alive because each of them waits on
  // done_ before returning.
  ZUZOzurivi::CompletionHandler Capture(Answer* answer) {
    return [this, answer](const auto& response, const auto& data, const auto& error) {
      *answer = {response, data, error};
      done_.signal();
    };
  }
  // Stopping first means no handler can append after the copy is taken. Afterwards the server is
  // down, so the test must call Start before any further request.
  std::vector<Json> Lines() {
    server_->stop();  // Every handler has finished writing.
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Builds one batch holding one bundle, which holds one event with a fixed timestamp and an
  // integer parameter "level" of 7. UploadsAreDecodedAndAnswered204 expects these values back in
  // the decoded report.
  static fnd::Data Batch(const std::string& eventName = "level_up") {
    auto event = APMPBEvent::initWithBuffer(nullptr);
    NANOSetString(event.get(), APMPBEvent::kName, eventName);
    NANOSetInt64(event.get(), APMPBEvent::kTimestampMillis, 1700000000000);
    auto param = APMPBEventParam::initWithBuffer(nullptr);
    NANOSetString(param.get(), APMPBEventParam::kName, "level");
    NANOSetInt64(param.get(), APMPBEventParam::kIntValue, 7);
    fnd::Array params{fnd::Value(std::static_pointer_cast<fnd::Record>(param))};
    NANOSetArray(event.get(), APMPBEvent::kParams, &params);
    auto bundle = APMPBMeasurementBundle::initWithBuffer(nullptr);
    fnd::Array events{fnd::Value(std::static_pointer_cast<fnd::Record>(event))};
    NANOSetArray(bundle.get(), APMPBMeasurementBundle::kEvents, &events);
    NANOSetString(bundle.get(), APMPBMeasurementBundle::kAppId, "1:1:macos:a");
    NANOSetString(bundle.get(), APMPBMeasurementBundle::kConsentSignals, "G111");
    auto batch = APMPBMeasurementBatch::initWithBuffer(nullptr);
    fnd::Array bundles{fnd::Value(std::static_pointer_cast<fnd::Record>(bundle))};
    NANOSetArray(batch.get(), APMPBMeasurementBatch::kBundles, &bundles);
    return *batch->protoBuffer();
  }

  fnd::ScopedTestHome home_;
  std::unique_ptr<collector::Collector> server_;
  std::string base_;
  // Shared client for every request in a test; its timeout persists between calls.
  ZUZOzurivi network_{"127.0.0.1"};
  std::shared_ptr<dispatch::Queue> queue_ = dispatch::Queue::create("test.collector");
  // The count starts at 0, so the first wait blocks until a handler signals.
  dispatch::Semaphore done_{0, dispatch::Clock::real()};
  std::mutex mu_;
  std::vector<Json> lines_;
};

// With no script, an upload gets the default 204. Its single report line carries the request kind,
// the status, the request headers as sent (gzip-encoded) and the decoded batch.
TEST_F(CollectorTest, UploadsAreDecodedAndAnswered204) {
  Start();
  Answer answer = Post(Batch());
  ASSERT_TRUE(answer.response);
  EXPECT_EQ(answer.response->statusCode, 204);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["request"], "upload");
  EXPECT_EQ(lines[0]["status"], 204);
  EXPECT_EQ(lines[0]["headers"]["Content-Encoding"], "gzip");
  const Json& bundle = lines[0]["batch"]["bundles"][0];
  EXPECT_EQ(bundle["app_id"], "1:1:macos:a");
  EXPECT_EQ(bundle["consent_signals"], "G111");
  EXPECT_EQ(bundle["events"][0]["name"], "level_up");
  EXPECT_EQ(bundle["events"][0]["params"]["level"], 7);
}

// Scripted upload actions are consumed one per upload in order. The six actions are three
// statuses, a drop, a reset, and a 1500 ms delay that outlasts a 0.5 s client timeout. Each one
// yields one report line, faults included, hence six.
TEST_F(CollectorTest, ScriptedStatusesAndFaults) {
  std::string error;
  auto script = collector::ParseScript(
      "upload=429,upload=500,upload=503,upload=drop,upload=reset,upload=delay:1500", &error);
  ASSERT_TRUE(script) << error;
  Start(*script);
  for (int status : {429, 500, 503}) {
    Answer answer = Post(Batch());
    ASSERT_TRUE(answer.response);
    EXPECT_EQ(answer.response->statusCode, status);
  }
  for (const char* fault : {"drop", "reset"}) {
    Answer answer = Post(Batch());
    EXPECT_TRUE(answer.error) << fault;
    EXPECT_FALSE(answer.data) << fault;
  }
  Answer slow = Post(Batch(), 0.5);  // Past the time-out.
  ASSERT_TRUE(slow.error);
  EXPECT_EQ(slow.error->code(), kZUZOzuriviErrorTransport);
  EXPECT_EQ(Lines().size(), 6u);

  // Rejected: a status outside the accepted range, an unknown request kind, and a delay that is
  // not a number.
  EXPECT_FALSE(collector::ParseScript("upload=999", &error));
  EXPECT_FALSE(collector::ParseScript("elsewhere=200", &error));
  EXPECT_FALSE(collector::ParseScript("upload=delay:x", &error));
}

// A standing refusal answers every batch carrying its event, before the scripted answers and
// without using them up; other batches take the script.
TEST_F(CollectorTest, ARefusedEventIsRefusedEveryTime) {
  std::string error;
  auto script = collector::ParseScript("upload=refuse:poison:400,upload=500", &error);
  ASSERT_TRUE(script) << error;
  Start(*script);
  // Trace: both poison uploads get 400 without consuming anything. The first level_up takes the
  // scripted 500, poison still gets 400, and the last level_up finds the script empty and gets the
  // default 204.
  const std::pair<const char*, int> exchanges[] = {
      {"poison", 400}, {"poison", 400}, {"level_up", 500}, {"poison", 400}, {"level_up", 204}};
  for (const auto& [name, status] : exchanges) {
    Answer answer = Post(Batch(name));
    ASSERT_TRUE(answer.response) << name;
    EXPECT_EQ(answer.response->statusCode, status) << name;
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["refused_event"], "poison");
  EXPECT_EQ(lines[0]["status"], 400);
  // The level_up answered from the script is reported without a refused_event key.
  EXPECT_FALSE(lines[2].contains("refused_event"));

  // Rejected: refuse on a non-upload kind, an empty event name, status 99, a missing status, and a
  // non-numeric status.
  for (const char* bad : {"config=refuse:poison:400", "upload=refuse::400", "upload=refuse:p:99",
                          "upload=refuse:p", "upload=refuse:p:4x"}) {
    EXPECT_FALSE(collector::ParseScript(bad, &error)) << bad;
  }
}

// The standing answers of a flaky path: every other upload, a seeded share (the same draw for
// the same seed), and every body over a size (answered, or closed without an answer).
TEST_F(CollectorTest, StandingAnswersOfAFlakyPath) {
  std::string error;
  auto alternate = collector::ParseScript("upload=alternate:404", &error);
  ASSERT_TRUE(alternate) << error;
  Start(*alternate);
  // alternate:404 answers the first upload with 404, the next with the default 204, and so on in
  // turn.
  for (int status : {404, 204, 404, 204}) {
    Answer answer = Post(Batch());
    ASSERT_TRUE(answer.response);
    EXPECT_EQ(answer.response->statusCode, status);
  }
  EXPECT_EQ(Lines()[0]["standing"], "alternate");

  // Each call restarts the collector, so the seeded draw begins from its start. A missing response
  // is recorded as -1, so a dropped exchange cannot pass for a status.
  auto draws = [&](const std::string& script) {
    auto parsed = collector::ParseScript(script, &error);
    EXPECT_TRUE(parsed) << error;
    Start(*parsed);
    std::vector<int64_t> statuses;
    for (int i = 0; i < 40; ++i) {
      Answer answer = Post(Batch());
      statuses.push_back(answer.response ? answer.response->statusCode : -1);
    }
    return statuses;
  };
  // Fields are share, status and seed. Over 40 uploads, the same seed on a fresh collector gives
  // the same sequence. The refused count must fall between 4 and 24, and every other upload must
  // be 204, which excludes -1 and other statuses.
  const std::vector<int64_t> first = draws("upload=random:30:400:7");
  EXPECT_EQ(draws("upload=random:30:400:7"), first);
  const auto refused = std::count(first.begin(), first.end(), 400);
  EXPECT_GT(refused, 3);
  EXPECT_LT(refused, 25);
  EXPECT_EQ(refused + std::count(first.begin(), first.end(), 204), 40);

  // The size the collector measures.
  Start();
  // A plain upload measures the exact body size the collector reports for this batch.
  Post(Batch());
  const size_t size = Lines()[0]["body_size"];
  // The first rule's limit is one byte under the body, so it fires. The second rule's limit equals
  // the body size and does not fire, so a 500 would show that rules are checked out of order or
  // that "over" fires at equality.
  for (const std::string rule : {"408", "close"}) {
    auto over = collector::ParseScript("upload=over:" + std::to_string(size - 1) + ":" + rule +
                                           ",upload=over:" + std::to_string(size) + ":500",
                                       &error);
    ASSERT_TRUE(over) << error;
    Start(*over);
    Answer answer = Post(Batch());
    if (rule == "close") {
      EXPECT_TRUE(answer.error);
      EXPECT_FALSE(answer.response);
    } else {
      ASSERT_TRUE(answer.response);
      EXPECT_EQ(answer.response->statusCode, 408);
    }
  }
  // A limit equal to the body size lets the upload through with 204: "over" means strictly
  // greater.
  auto small = collector::ParseScript("upload=over:" + std::to_string(size) + ":408", &error);
  ASSERT_TRUE(small);
  Start(*small);
  Answer answer = Post(Batch());
  ASSERT_TRUE(answer.response);
  EXPECT_EQ(answer.response->statusCode, 204);

  // Rejected: standing rules on configuration, non-numeric statuses, random missing its seed or
  // with a share above 100, and over with a bad size or an unknown action.
  for (const char* bad : {"config=alternate:404", "upload=alternate:4x", "upload=random:30:400",
                          "upload=random:101:400:1", "upload=over:x:408", "upload=over:10:shut"}) {
    EXPECT_FALSE(collector::ParseScript(bad, &error)) << bad;
  }
}

// Standing rules of an outage and of a path that recovers: an HTML error page to every upload,
// every configuration request answered with a status or not at all, a bundle refused with no
// answer; each may end after a number of requests of its kind or after a time.
TEST_F(CollectorTest, StandingRulesThatEnd) {
  auto config = APMPBMeasurementConfig::initWithBuffer(nullptr);
  NANOSetString(config.get(), APMPBMeasurementConfig::kAppId, "1:1:macos:a");
  std::string error;
  // "@N" ends a rule after N requests of its kind, counting every such request, not only those it
  // answers. For uploads: 1 and 2 get the page; 3 is poison and gets 503; from 4 on the poison
  // rule has ended. For configuration: request 1 meets close@1, request 2 meets 503@2, and request
  // 3 is served.
  auto script = collector::ParseScript(
      "upload=refuse:poison:503@3,upload=refuse:gone:close,upload=page:400@2,"
      "config=always:close@1,config=always:503@2",
      &error);
  ASSERT_TRUE(script) << error;
  Start(*script, *config->protoBuffer());
  // Uploads 1 and 2 meet the page; 3 carries the refused event and is refused; 4 and later pass,
  // whatever they carry, but the event refused without an end.
  for (int status : {400, 400, 503, 204, 204}) {
    // Poison is sent for the 503 and both 204s, so the two 204s show that the refusal ended and is
    // not merely unmatched.
    Answer answer = Post(Batch(status == 503 || status == 204 ? "poison" : "level_up"));
    ASSERT_TRUE(answer.response) << status;
    EXPECT_EQ(answer.response->statusCode, status);
    if (status == 400) {
      ASSERT_TRUE(answer.data);
      const std::string page(answer.data->begin(), answer.data->end());
      EXPECT_NE(page.find("<html>"), std::string::npos) << page;
    }
  }
  // The refusal of "gone" has no end, so it still closes this sixth upload unanswered.
  Answer closed = Post(Batch("gone"));
  EXPECT_TRUE(closed.error);
  EXPECT_FALSE(closed.response);
  // Configuration request 1: no answer; 2: 503; 3: the configuration.
  Answer unanswered = Get("/config/app/1:1:macos:a");
  EXPECT_TRUE(unanswered.error);
  EXPECT_FALSE(unanswered.response);
  Answer busy = Get("/config/app/1:1:macos:a");
  ASSERT_TRUE(busy.response);
  EXPECT_EQ(busy.response->statusCode, 503);
  Answer served = Get("/config/app/1:1:macos:a");
  ASSERT_TRUE(served.response);
  EXPECT_EQ(served.response->statusCode, 200);
  auto lines = Lines();
  // Nine lines: six uploads and three configuration requests, unanswered ones included.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0]["standing"], "page");
  EXPECT_EQ(lines[2]["refused_event"], "poison");
  EXPECT_FALSE(lines[3].contains("refused_event"));
  EXPECT_FALSE(lines[3].contains("standing"));
  EXPECT_EQ(lines[5]["refused_event"], "gone");
  EXPECT_EQ(lines[6]["standing"], "always");
  EXPECT_EQ(lines[7]["standing"], "always");
  EXPECT_FALSE(lines[8].contains("standing"));

  // A rule that ends after a time: it stands well within its time, and no more once it is past.
  auto timed = collector::ParseScript("upload=always:500@600000ms", &error);
  ASSERT_TRUE(timed) << error;
  Start(*timed);
  Answer within = Post(Batch());
  ASSERT_TRUE(within.response);
  EXPECT_EQ(within.response->statusCode, 500);
  auto ended = collector::ParseScript("upload=always:500@1ms,config=always:close@1ms", &error);
  ASSERT_TRUE(ended) << error;
  Start(*ended, *config->protoBuffer());
  // Waiting 5 ms puts both 1 ms rules past their end before the first request arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Answer after = Post(Batch());
  ASSERT_TRUE(after.response);
  EXPECT_EQ(after.response->statusCode, 204);
  Answer fetched = Get("/config/app/1:1:macos:a");
  ASSERT_TRUE(fetched.response);
  EXPECT_EQ(fetched.response->statusCode, 200);

  // Rejected: a count on a bare status; counts of zero, negative, non-numeric, with a unit, or
  // empty; page and over for configuration; unknown actions; and status 99.
  for (const char* bad :
       {"upload=500@3", "upload=page:400@0", "upload=page:400@-1", "upload=page:400@x",
        "upload=page:400@3s", "config=page:400", "config=over:10:408", "upload=always:shut",
        "upload=page:99", "upload=refuse:p:shut", "config=always:503@"}) {
    EXPECT_FALSE(collector::ParseScript(bad, &error)) << bad;
  }
}

// A busy answer (429, 503) of a kind given a Retry-After carries it; no other answer does.
TEST_F(CollectorTest, BusyAnswersCarryTheRetryAfterGiven) {
  // Scans every header and keeps the last Retry-After found; the result is empty when there is
  // none.
  auto retryAfter = [](const Answer& answer) {
    std::string value;
    for (const auto& [name, text] : answer.response->headers) {
      if (name == "Retry-After") value = text;
    }
    return value;
  };
  std::string error;
  // retry-after entries are settings, not queued answers: the fourth upload finds the script empty
  // and gets 204. Only 429 and 503 carry the value, and the configuration kind carries its own
  // large value unchanged.
  auto script = collector::ParseScript(
      "upload=429,upload=503,upload=500,config=503,upload=retry-after:120,"
      "config=retry-after:1000000000",
      &error);
  ASSERT_TRUE(script) << error;
  Start(*script);
  for (const auto& [status, value] : std::vector<std::pair<int64_t, std::string>>{
           {429, "120"}, {503, "120"}, {500, ""}, {204, ""}}) {
    Answer answer = Post(Batch());
    ASSERT_TRUE(answer.response) << status;
    EXPECT_EQ(answer.response->statusCode, status);
    EXPECT_EQ(retryAfter(answer), value) << status;
  }
  Answer busy = Get("/config/app/1:1:macos:a");
  ASSERT_TRUE(busy.response);
  EXPECT_EQ(busy.response->statusCode, 503);
  EXPECT_EQ(retryAfter(busy), "1000000000");
  auto lines = Lines();
  // Five lines: four uploads and one configuration request.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["retry_after"], "120");
  EXPECT_FALSE(lines[2].contains("retry_after"));
  // Rejected: an empty value, a value with a unit, the kind "any", and a count on retry-after.
  for (const char* bad : {"upload=retry-after:", "upload=retry-after:1s", "any=retry-after:5@2"}) {
    EXPECT_FALSE(collector::ParseScript(bad, &error)) << bad;
  }
}

// A configuration is served with 200 and an ETag, and the body equals the configured bytes. A
// repeat request without the query but with If-None-Match set to that tag gets 304, and an unknown
// path gets 404.
TEST_F(CollectorTest, ConfigurationIsServedWithCachingHeaders) {
  auto config = APMPBMeasurementConfig::initWithBuffer(nullptr);
  NANOSetString(config.get(), APMPBMeasurementConfig::kAppId, "1:1:macos:a");
  Start({}, *config->protoBuffer());
  Answer answer = Get("/config/app/1:1:macos:a?platform=macos&zuz_version=120500");
  ASSERT_TRUE(answer.response);
  EXPECT_EQ(answer.response->statusCode, 200);
  std::string etag;
  for (const auto& [name, value] : answer.response->headers) {
    if (name == "ETag") etag = value;
  }
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(*answer.data, *config->protoBuffer());
  Answer again = Get("/config/app/1:1:macos:a", {{"If-None-Match", etag}});
  EXPECT_EQ(again.response->statusCode, 304);
  EXPECT_EQ(Get("/elsewhere").response->statusCode, 404);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  // The report splits out the query parameters and decodes the configuration it served.
  EXPECT_EQ(lines[0]["query"]["zuz_version"], "120500");
  EXPECT_EQ(lines[0]["config"]["app_id"], "1:1:macos:a");
  EXPECT_EQ(lines[1]["headers"]["If-None-Match"], etag);
}

TEST_F(CollectorTest, GarbageAndHugeBodiesAreAnswersNotCrashes) {
  // A null error pointer is accepted. The result is dereferenced without a check, so this test
  // depends on the script parsing.
  auto script = collector::ParseScript("config=garbage,config=big,upload=garbage", nullptr);
  Start(*script);
  Answer garbage = Get("/config/app/x");
  EXPECT_EQ(garbage.response->statusCode, 200);
  // garbage answers 4096 bytes with status 200; big answers 10 MiB.
  EXPECT_EQ(garbage.data->size(), 4096u);
  Answer big = Get("/config/app/x");
  EXPECT_EQ(big.data->size(), 10u * 1024 * 1024);
  // A body that is not a batch is reported, not decoded.
  Answer upload = Post(fnd::Data{1, 2, 3});
  EXPECT_EQ(upload.response->statusCode, 200);
  auto lines = Lines();
  // The third line is the upload's; its body [1, 2, 3] is reported with an error instead of a
  // decoded batch.
  EXPECT_EQ(lines[2]["error"], "the body is not a measurement batch");
}

TEST_F(CollectorTest, ExperimentFetchesAreTheirOwnKind) {
  // Experiments requests draw from their own scripted queue, separate from uploads.
  auto script = collector::ParseScript("experiments=503,upload=500", nullptr);
  ASSERT_TRUE(script);
  Start(*script);
  auto request = APMPBExperimentRequest::initWithBuffer(nullptr);
  const fnd::Data body = *request->protoBuffer();
  // Same as Post, but to any path, and with a fixed 10 s timeout.
  auto postTo = [&](const std::string& path) {
    network_.setTimeoutInterval(10);
    Answer answer;
    network_.postURL(base_ + path, body, queue_, false, Capture(&answer));
    EXPECT_EQ(done_.wait(), dispatch::WaitResult::kSuccess);
    return answer;
  };
  // The scripted experiments answer is not taken by an upload, nor the upload's by experiments.
  EXPECT_EQ(postTo(collector::kExperimentsPath).response->statusCode, 503);
  EXPECT_EQ(Post(Batch()).response->statusCode, 500);
  Answer fetched = postTo(collector::kExperimentsPath);
  ASSERT_TRUE(fetched.response);
  EXPECT_EQ(fetched.response->statusCode, 200);
  fnd::Data inflated;
  // The default experiments answer is gzip-compressed. It is inflated with a 1 MiB cap and holds
  // no bytes.
  ASSERT_TRUE(security::Gunzip(*fetched.data, 1 << 20, &inflated));
  EXPECT_TRUE(inflated.empty());  // No experiments.
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["request"], "experiments");
  EXPECT_EQ(lines[0]["status"], 503);
  // The experiments line includes the decoded request body under experiment_request.
  EXPECT_TRUE(lines[0].contains("experiment_request")) << lines[0].dump();
  EXPECT_EQ(lines[1]["request"], "upload");
  EXPECT_EQ(lines[2]["request"], "experiments");
  EXPECT_EQ(lines[2]["path"], "/sdk-exp");
}

// The report names what the experiments server reads: the application and, per SDK, its
// diversion ID. A request without the client properties field reports none.
// A batch is described alike whatever form its bytes take: a bundle as the encoder writes it (its
// audience results only counted, never decoded) and the same bundle with its fields out of order
// report the same events, the same count of audience results and whether the checksum holds.
TEST(CollectorDecodeTest, BundlesAreDescribedAlikeInTheEncodersFormAndInAnyOther) {
  using Bundle = APMPBMeasurementBundle;
  // Wraps a message as a Value so that it can sit in an fnd::Array field.
  auto record = [](const auto& message) {
    return fnd::Value(std::static_pointer_cast<fnd::Record>(message));
  };
  // The bundle carries an app ID, one event and three audience leaf results. The decoder is
  // expected only to count the results.
  auto bundle = Bundle::initWithMessageInfo(nullptr);
  NANOSetString(bundle.get(), Bundle::kAppId, fnd::Value("1:1:macos:a"));
  auto event = APMPBEvent::initWithMessageInfo(nullptr);
  NANOSetString(event.get(), APMPBEvent::kName, fnd::Value("carrier"));
  fnd::Array events{record(event)};
  NANOSetArray(bundle.get(), Bundle::kEvents, &events);
  fnd::Array leaves;
  for (int32_t id : {1, 2, 3}) {
    auto leaf = APMPBAudienceLeafFilterResult::initWithMessageInfo(nullptr);
    NANOSetInt32(leaf.get(), APMPBAudienceLeafFilterResult::kAudienceId, id);
    leaves.push_back(record(leaf));
  }
  NANOSetArray(bundle.get(), Bundle::kAudienceEvaluationResults, &leaves);
  struct Case {
    const char* name;
    bool checksumHolds;
  };
  for (const Case& c : {Case{"checksum that holds", true}, Case{"checksum that fails", false}}) {
    SCOPED_TRACE(c.name);
    // The fingerprint is cleared before hashing, so the checksum covers the bundle without it. It
    // is then stored, or stored off by one to make it fail.
    NANOClearField(bundle.get(), Bundle::kBundleFingerprint);
    const int64_t checksum = static_cast<int64_t>(ziv_64LSBMD5(*bundle->protoBuffer()));
    NANOSetInt64(bundle.get(), Bundle::kBundleFingerprint,
                 c.checksumHolds ? checksum : checksum + 1);
    const fnd::Data canonical = *bundle->protoBuffer();
    // The app ID (tag 14) moved after everything else: the same message, another form.
    const fnd::Data appID = {0x72, 0x0b, '1', ':', '1', ':', 'm', 'a', 'c', 'o', 's', ':', 'a'};
    fnd::Data reordered = canonical;
    // Moves the app ID bytes to the end of the buffer. The parse check below confirms the result
    // is still a valid bundle.
    auto at = std::search(reordered.begin(), reordered.end(), appID.begin(), appID.end());
    ASSERT_NE(at, reordered.end());
    reordered.erase(at, at + static_cast<std::ptrdiff_t>(appID.size()));
    reordered.insert(reordered.end(), appID.begin(), appID.end());
    ASSERT_NE(Bundle::initWithBuffer(reordered), nullptr);
    std::vector<Json> described;
    for (const fnd::Data& bytes : {canonical, reordered}) {
      auto batch = APMPBMeasurementBatch::initWithMessageInfo(nullptr);
      // Embeds the raw bundle bytes in the batch as they are, so the reordered form reaches
      // DecodeBatch without being re-encoded.
      std::optional<fnd::Data> body =
          batch->protoBufferWithItems(APMPBMeasurementBatch::kBundles, {bytes});
      ASSERT_TRUE(body.has_value());
      std::optional<Json> json = collector::DecodeBatch(*body);
      ASSERT_TRUE(json.has_value());
      ASSERT_EQ((*json)["bundles"].size(), 1u);
      described.push_back((*json)["bundles"][0]);
    }
    for (const Json& one : described) {
      EXPECT_EQ(one["audience_results"], 3) << one.dump();
      EXPECT_EQ(one["checksum_valid"], c.checksumHolds) << one.dump();
      EXPECT_EQ(one["events"][0]["name"], "carrier") << one.dump();
      EXPECT_EQ(one["checksum"], c.checksumHolds ? checksum : checksum + 1) << one.dump();
    }
    // Equality of the whole descriptions shows that field order changes nothing reported.
    EXPECT_EQ(described[0], described[1]);
  }
}

TEST(CollectorDecodeTest, ExperimentRequestsAreReportedFieldByField) {
  auto request = APMPBExperimentRequest::initWithBuffer(nullptr);
  // A request with no fields set describes as an empty object.
  EXPECT_EQ(*collector::DescribeExperimentRequest(*request->protoBuffer()), Json::object());

  auto app = APMPBAppProperty::initWithBuffer(nullptr);
  NANOSetString(app.get(), APMPBAppProperty::kPlatform, fnd::Value("macos"));
  NANOSetString(app.get(), APMPBAppProperty::kLanguage, fnd::Value("en"));
  NANOSetString(app.get(), APMPBAppProperty::kBundleId, fnd::Value("com.example.app"));
  NANOSetInt64(app.get(), APMPBAppProperty::kSdkVersion, 10000);
  NANOSetMessage(request.get(), APMPBExperimentRequest::kAppProperty, app.get());
  auto client = APMPBClientProperty::initWithBuffer(nullptr);
  NANOSetString(client.get(), APMPBClientProperty::kSdkName, fnd::Value("sdk"));
  NANOSetString(client.get(), APMPBClientProperty::kDiversionId, fnd::Value("AB12C-sdk"));
  NANOSetInt64(client.get(), APMPBClientProperty::kSdkVersion, 7);
  auto custom = APMPBCustomProperty::initWithBuffer(nullptr);
  NANOSetString(custom.get(), APMPBCustomProperty::kKey, fnd::Value("tier"));
  NANOSetString(custom.get(), APMPBCustomProperty::kValue, fnd::Value("gold"));
  fnd::Array customs = {fnd::Value(std::static_pointer_cast<fnd::Record>(custom))};
  NANOSetArray(client.get(), APMPBClientProperty::kCustomProperties, &customs);
  fnd::Array clients = {fnd::Value(std::static_pointer_cast<fnd::Record>(client))};
  NANOSetArray(request.get(), APMPBExperimentRequest::kClientProperties, &clients);

  // Fields never set are still reported with their defaults (is_from_app_store false, app_id
  // empty) once their parent message is present. Custom properties become a key-to-value object.
  const Json expected = Json::parse(R"({
    "app_property": {"platform": "macos", "language": "en", "bundle_id": "com.example.app",
                     "is_from_app_store": false, "sdk_version": 10000},
    "client_properties": [{"sdk_name": "sdk", "diversion_id": "AB12C-sdk", "sdk_version": 7,
                           "app_id": "", "custom_properties": {"tier": "gold"}}]
  })");
  EXPECT_EQ(*collector::DescribeExperimentRequest(*request->protoBuffer()), expected);
  // Bytes that do not decode give nullopt rather than a partial description.
  EXPECT_EQ(collector::DescribeExperimentRequest(fnd::Data{0xff, 0xff}), std::nullopt);
}

}  // namespace
