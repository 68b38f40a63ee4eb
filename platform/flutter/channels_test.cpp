/*
 * Tests the host side of the platform channels against an engine whose Dart end the test plays:
 * the binary messenger, basic message channels, method channels and event channels. Each test
 * registers a handler on one side, sends from the other, and then drains the main run loop with
 * pump, because handlers and host reply callbacks only run while that queue is drained. Outcomes
 * are read from the reply objects the Dart endpoint returns and from the messages it records per
 * channel. Values pass through the standard message and method codecs, and codec failures are
 * expected to show up as empty replies or as error envelopes carrying the encode or decode error
 * code.
 */
#include "platform/flutter/channels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/flutter/engine.h"
#include "platform/flutter/standard_codec.h"
#include "platform/foundation/test_home.h"
#include "platform/foundation/text.h"

namespace flutter {
namespace {

// An engine whose Dart side the test plays; the main queue is drained explicitly.
class ChannelTest : public ::testing::Test {
 protected:
  // Drains the main queue once more, so work a test left queued runs while the engine and test
  // home still exist; members are destroyed only after TearDown returns.
  void TearDown() override { pump(); }

  // Runs queued main-queue work until none is left. Tests call it after sending, because the
  // checks show that handlers and reply callbacks do not run before this.
  static void pump() { dispatch::RunLoop::main().runUntilIdle(); }

  FlutterDartEndpoint& dart() { return engine_.dart(); }
  std::shared_ptr<FlutterBinaryMessenger> messenger() { return engine_.binaryMessenger(); }

  // Dereferences the codec's optional result without checking it, so it is only used with values
  // the standard codec can encode, such as the string "thanks".
  static fnd::Data encode(const fnd::Value& value) {
    return *FlutterStandardMessageCodec::sharedInstance()->encode(value);
  }
  static fnd::Data call(const std::string& method, const fnd::Value& arguments) {
    return *FlutterStandardMethodCodec::sharedInstance()->encodeMethodCall(
        FlutterMethodCall(method, arguments));
  }
  // Builds the value form of an error, which tests compare against decoded envelopes and events;
  // message and details default to absent and null, as in errorValue("no-cancel").
  static fnd::Value errorValue(const std::string& code, std::optional<std::string> message = {},
                               fnd::Value details = {}) {
    return FlutterError::errorWithCode(code, std::move(message), std::move(details));
  }

  // Declared before the engine, so by language rules it is constructed first and destroyed last,
  // and the engine's whole life falls inside the scoped test home.
  fnd::ScopedTestHome home_;
  FlutterEngine engine_;
};

using MessengerTest = ChannelTest;

// A reply may be called many times, but only the first call counts, and copies of a reply share
// that once-only state.
TEST_F(MessengerTest, HandlerRunsOnTheMainQueueAndRepliesOnce) {
  std::vector<fnd::Data> seen;
  FlutterBinaryReply kept;
  messenger()->setMessageHandlerOnChannel("c",
                                          [&](const fnd::Data& message, FlutterBinaryReply reply) {
                                            // The handler is reached only through pump, so it runs
                                            // on the main thread.
                                            EXPECT_TRUE(dispatch::isMainThread());
                                            seen.push_back(message);
                                            reply(fnd::Data{9});
                                            reply(fnd::Data{10});  // Ignored.
                                            // The copy outlives the handler, which lets the test
                                            // call it again later and check that it shares the
                                            // already-answered state.
                                            kept = reply;
                                          });
  std::atomic<int> callbacks{0};
  // send returns a reply object at once; its data and its callback are only filled in when the
  // handler answers during pump.
  auto reply = dart().send("c", fnd::Data{1, 2}, [&](const fnd::Data&) { ++callbacks; });
  EXPECT_TRUE(seen.empty());  // Nothing runs before the main queue does.
  EXPECT_FALSE(reply->received());
  pump();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (fnd::Data{1, 2}));
  EXPECT_EQ(reply->data(), fnd::Data{9});
  kept(fnd::Data{11});  // A copy of the reply is the same reply: still ignored.
  EXPECT_EQ(reply->data(), fnd::Data{9});
  // The Dart callback fired once, although the reply was called three times, with 9, 10 and 11.
  EXPECT_EQ(callbacks.load(), 1);
}

// Nothing has ever handled "nobody", so this message is answered with empty data.
TEST_F(MessengerTest, ChannelsWithoutHandlerAnswerEmpty) {
  auto unhandled = dart().send("nobody", fnd::Data{1});
  messenger()->setMessageHandlerOnChannel(
      "c", [](const fnd::Data&, FlutterBinaryReply reply) { reply(fnd::Data{1}); });
  // Queued while the handler is set, but the handler is removed before pump delivers the message.
  auto queuedBeforeRemoval = dart().send("c", fnd::Data{1});
  // Passing nullptr removes the channel's handler.
  messenger()->setMessageHandlerOnChannel("c", nullptr);
  pump();
  ASSERT_TRUE(unhandled->received());
  EXPECT_TRUE(unhandled->data().empty());
  // The handler in place when the message's turn comes decides: here none.
  ASSERT_TRUE(queuedBeforeRemoval->received());
  EXPECT_TRUE(queuedBeforeRemoval->data().empty());
}

// A handler may store replies and answer after it returns. Each reply is tied to its own message,
// so answering the second one leaves the first pending.
TEST_F(MessengerTest, HandlerMayReplyLaterOrNever) {
  std::vector<FlutterBinaryReply> pending;
  messenger()->setMessageHandlerOnChannel(
      "c", [&](const fnd::Data&, FlutterBinaryReply reply) { pending.push_back(reply); });
  auto first = dart().send("c", {});
  auto second = dart().send("c", {});
  pump();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_FALSE(first->received());
  // Answering outside the handler delivers at once, without a pump, as the check on second shows.
  pending[1](fnd::Data{2});
  EXPECT_FALSE(first->received());
  EXPECT_EQ(second->data(), fnd::Data{2});
}

// Host-to-Dart sends: a channel with a Dart handler gets its answer, a channel without one is
// answered empty, and a send without a callback is still recorded.
TEST_F(MessengerTest, HostMessagesReachDartAndRepliesComeBackOnTheMainQueue) {
  dart().setMessageHandler("answered", [](const std::string& channel, const fnd::Data& message,
                                          FlutterBinaryReply reply) {
    EXPECT_EQ(channel, "answered");
    fnd::Data echo = message;
    // Appends a marker byte so the reply can be told apart from the message: {1} comes back as {1,
    // 0xff}.
    echo.push_back(0xff);
    reply(echo);
  });
  std::vector<fnd::Data> replies;
  messenger()->sendOnChannel("answered", fnd::Data{1}, [&](const fnd::Data& reply) {
    EXPECT_TRUE(dispatch::isMainThread());
    replies.push_back(reply);
  });
  messenger()->sendOnChannel("unanswered", fnd::Data{2},
                             [&](const fnd::Data& reply) { replies.push_back(reply); });
  messenger()->sendOnChannel("fire-and-forget", fnd::Data{3});
  // Host reply callbacks are delivered on the main queue, so none are seen before pump.
  EXPECT_TRUE(replies.empty());
  pump();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], (fnd::Data{1, 0xff}));
  EXPECT_TRUE(replies[1].empty());
  // The endpoint records every host message in send order, including the unanswered and
  // callback-less ones, which makes three.
  auto messages = dart().messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].channel, "answered");
  EXPECT_EQ(messages[2].channel, "fire-and-forget");
  EXPECT_EQ(messages[2].data, fnd::Data{3});
}

// The default handler gets messages for channels that have no handler of their own. It echoes the
// channel name, so "ab" comes back as the bytes 'a', 'b'.
TEST_F(MessengerTest, DefaultDartHandlerAnswersOtherChannels) {
  dart().setDefaultMessageHandler(
      [](const std::string& channel, const fnd::Data&, FlutterBinaryReply reply) {
        reply(fnd::Data(channel.begin(), channel.end()));
      });
  fnd::Data got;
  messenger()->sendOnChannel("ab", {}, [&](const fnd::Data& reply) { got = reply; });
  pump();
  EXPECT_EQ(got, (fnd::Data{'a', 'b'}));
}

using BasicMessageChannelTest = ChannelTest;

// The channel decodes incoming bytes with the standard message codec and encodes the handler's
// reply value the same way, so both directions are checked as values.
TEST_F(BasicMessageChannelTest, MessagesAndRepliesAreDecodedAndEncoded) {
  auto channel = FlutterBasicMessageChannel::messageChannelWithName("basic", messenger());
  std::vector<fnd::Value> received;
  channel->setMessageHandler([&](const fnd::Value& message, FlutterReply callback) {
    received.push_back(message);
    callback(fnd::Array{message, "pong"});
  });
  // sendMessage encodes the dictionary before sending, and message() on the reply decodes the
  // answer back into a value.
  auto reply = dart().sendMessage("basic", fnd::Dictionary{{"ping", 1}});
  auto nullReply = dart().send("basic", {});  // The empty message is null.
  pump();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], fnd::Value(fnd::Dictionary{{"ping", 1}}));
  EXPECT_TRUE(received[1].isNull());
  EXPECT_EQ(*reply->message(), fnd::Value(fnd::Array{fnd::Dictionary{{"ping", 1}}, "pong"}));
  EXPECT_EQ(*nullReply->message(), fnd::Value(fnd::Array{fnd::Value(), "pong"}));
}

// Bytes that fail to decode never reach the handler, so calls counts only the valid message. Both
// senders receive empty data.
TEST_F(BasicMessageChannelTest, MalformedMessagesAndUnencodableRepliesGetTheEmptyReply) {
  auto channel = FlutterBasicMessageChannel::messageChannelWithName("basic", messenger());
  int calls = 0;
  channel->setMessageHandler([&](const fnd::Value&, FlutterReply callback) {
    ++calls;
    callback(fnd::Date{1});  // No standard form.
  });
  // This payload is expected to fail decoding, so the handler is skipped and the empty reply is
  // sent.
  auto garbage = dart().send("basic", fnd::Data{0x0c, 0x05});
  // Decodes fine, but the handler answers with a Date, which cannot be encoded, so the empty reply
  // goes out instead.
  auto unencodable = dart().sendMessage("basic", 1);
  pump();
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(garbage->received());
  EXPECT_TRUE(garbage->data().empty());
  ASSERT_TRUE(unencodable->received());
  EXPECT_TRUE(unencodable->data().empty());
}

// Setting a null handler after a real one unregisters it, and a later message gets the empty
// reply, as if no handler had ever been set.
TEST_F(BasicMessageChannelTest, NullHandlerClearsTheChannel) {
  auto channel = FlutterBasicMessageChannel::messageChannelWithName("basic", messenger());
  channel->setMessageHandler([](const fnd::Value&, FlutterReply callback) { callback(1); });
  channel->setMessageHandler(nullptr);
  auto reply = dart().sendMessage("basic", 1);
  pump();
  ASSERT_TRUE(reply->received());
  EXPECT_TRUE(reply->data().empty());
}

// Host-to-Dart on a basic channel: encodable values are sent in order, while an unencodable one
// never leaves the host and its callback receives null.
TEST_F(BasicMessageChannelTest, HostSendsToDart) {
  auto channel = FlutterBasicMessageChannel::messageChannelWithName("basic", messenger());
  dart().setMessageHandler("basic", [](const std::string&, const fnd::Data&,
                                       FlutterBinaryReply reply) { reply(encode("thanks")); });
  std::vector<fnd::Value> replies;
  channel->sendMessage("hello", [&](const fnd::Value& reply) { replies.push_back(reply); });
  channel->sendMessage(fnd::Date{0}, [&](const fnd::Value& reply) { replies.push_back(reply); });
  // Without a callback the message is still sent, as decodedMessages shows.
  channel->sendMessage("no callback");
  pump();
  EXPECT_EQ(dart().decodedMessages("basic"), (std::vector<fnd::Value>{"hello", "no callback"}));
  // The unencodable message was not sent; its callback got null.
  EXPECT_EQ(replies, (std::vector<fnd::Value>{"thanks", fnd::Value()}));
}

using MethodChannelTest = ChannelTest;

// Each handler result becomes a method-codec envelope. Values become success envelopes, errors
// become error envelopes, and not implemented becomes empty data. A value or error details that
// cannot be encoded become an error with the encode error code.
TEST_F(MethodChannelTest, ResultsBecomeEnvelopes) {
  auto channel = FlutterMethodChannel::methodChannelWithName("m", messenger());
  channel->setMethodCallHandler([](const FlutterMethodCall& call, FlutterResult result) {
    if (call.method() == "echo") {
      result(call.arguments());
    } else if (call.method() == "fail") {
      result(FlutterError::errorWithCode("bad", "it failed", fnd::Dictionary{{"k", 1}}));
    } else if (call.method() == "date") {
      result(fnd::Date{0});
    } else if (call.method() == "failWithDate") {
      result(FlutterError::errorWithCode("bad", "details cannot travel", fnd::Date{0}));
    } else if (call.method() == "failEchoingHugeInput") {
      // The message is the 8-byte prefix plus 50 << 20 = 52428800 'x' characters, 52428808 bytes
      // in all. The expected case keeps kErrorMessageLimit bytes of it and notes the full size.
      result(FlutterError::errorWithCode("bad", "no item " + std::string(50u << 20, 'x'),
                                         fnd::Value()));
    } else if (call.method() == "twice") {
      // Only the first result is sent and the second is dropped, so the "twice" case expects 1.
      result(1);
      result(2);
    } else {
      result(FlutterMethodNotImplemented());
    }
  });
  // Pairs a method name with the envelope that Dart should decode from the reply.
  struct Case {
    const char* method;
    fnd::Value expected;
  };
  // Every case is invoked with the same arguments, so "echo" expects them back unchanged. Order
  // matters: replies[2] below must be the "unknown" case.
  const Case cases[] = {
      {"echo", fnd::Array{1, "two"}},
      {"fail", errorValue("bad", "it failed", fnd::Dictionary{{"k", 1}})},
      {"unknown", FlutterMethodNotImplemented()},
      {"twice", 1},
      // A message that echoes a huge input is cut to a few hundred bytes.
      {"failEchoingHugeInput",
       errorValue("bad",
                  "no item " + std::string(fnd::kErrorMessageLimit - 8, 'x') +
                      "... [cut, 52428808 bytes in all]",
                  fnd::Value())},
  };
  std::vector<std::shared_ptr<FlutterDartReply>> replies;
  // All calls are queued before a single pump, so replies[i] lines up with cases[i].
  for (const Case& c : cases)
    replies.push_back(dart().invokeMethod("m", c.method, fnd::Array{1, "two"}));
  auto date = dart().invokeMethod("m", "date", {});
  auto failWithDate = dart().invokeMethod("m", "failWithDate", {});
  pump();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].method);
    fnd::Error error;
    // If the reply cannot be decoded as an envelope, the assertion prints the error that envelope
    // reported.
    auto envelope = replies[i]->envelope(nullptr, &error);
    ASSERT_TRUE(envelope) << error.description();
    EXPECT_EQ(*envelope, cases[i].expected) << envelope->description();
  }
  // Not implemented is the empty reply, as Flutter sends it.
  EXPECT_TRUE(replies[2]->data().empty());
  // A successful Date result cannot be encoded, so it reaches Dart as an error envelope with the
  // encode error code instead.
  auto dateError = FlutterError::fromValue(*date->envelope());
  ASSERT_TRUE(dateError);
  EXPECT_EQ(dateError->code(), kFlutterEncodeErrorCode);
  // An error whose details cannot be encoded still reaches Dart as an error, never as the empty
  // "not implemented" reply.
  EXPECT_FALSE(failWithDate->data().empty());
  ASSERT_TRUE(failWithDate->envelope());
  auto detailsError = FlutterError::fromValue(*failWithDate->envelope());
  ASSERT_TRUE(detailsError);
  EXPECT_EQ(detailsError->code(), kFlutterEncodeErrorCode);
}

// Bytes that do not form a valid method call never reach the handler; each gets an error envelope
// with the decode error code and a non-empty message.
TEST_F(MethodChannelTest, MalformedCallsAreAnsweredWithAnError) {
  auto channel = FlutterMethodChannel::methodChannelWithName("m", messenger());
  int calls = 0;
  channel->setMethodCallHandler([&](const FlutterMethodCall&, FlutterResult result) {
    ++calls;
    result(true);
  });
  const fnd::Data malformed[] = {
      {},                             // No call at all.
      {0x03, 1, 0, 0, 0, 0},          // The method name is an integer.
      {0x07, 0x01, 'x', 0x00, 0x00},  // Trailing byte.
      {0x07, 0x05, 'x'},              // Truncated.
  };
  std::vector<std::shared_ptr<FlutterDartReply>> replies;
  // Each payload is sent raw, without going through the method codec on the Dart side.
  for (const fnd::Data& m : malformed) replies.push_back(dart().send("m", m));
  pump();
  EXPECT_EQ(calls, 0);
  for (const auto& reply : replies) {
    auto envelope = reply->envelope();
    ASSERT_TRUE(envelope);
    auto error = FlutterError::fromValue(*envelope);
    ASSERT_TRUE(error) << envelope->description();
    EXPECT_EQ(error->code(), kFlutterDecodeErrorCode);
    EXPECT_TRUE(error->message() && !error->message()->empty());
  }
}

// Once the handler is cleared, any method name gets the not-implemented reply.
TEST_F(MethodChannelTest, NullHandlerMakesEveryMethodNotImplemented) {
  auto channel = FlutterMethodChannel::methodChannelWithName("m", messenger());
  channel->setMethodCallHandler([](const FlutterMethodCall&, FlutterResult result) { result(1); });
  channel->setMethodCallHandler(nullptr);
  auto reply = dart().invokeMethod("m", "any", {});
  pump();
  EXPECT_EQ(*reply->envelope(), FlutterMethodNotImplemented());
}

// The host invokes Dart and gets decoded results, Dart errors, not implemented (from Dart or from
// a channel with no Dart handler), encode errors for bad arguments, decode errors for bad replies,
// and nothing for calls without a callback.
TEST_F(MethodChannelTest, HostCallsIntoDart) {
  auto channel = FlutterMethodChannel::methodChannelWithName("m", messenger());
  // The Dart handler returns the result value directly, and the endpoint answers with it as an
  // envelope.
  dart().setMethodCallHandler("m", [](const FlutterMethodCall& call) -> fnd::Value {
    if (call.method() == "add") {
      const fnd::Array& a = *call.arguments().array();
      return a[0].asInt() + a[1].asInt();
    }
    if (call.method() == "fail") return FlutterError::errorWithCode("dart", "no");
    return FlutterMethodNotImplemented();
  });
  dart().setMessageHandler("garbage",
                           [](const std::string&, const fnd::Data&, FlutterBinaryReply reply) {
                             // Answers with bytes that are not expected to decode as an envelope,
                             // so the host callback receives an error with the decode error code.
                             reply(fnd::Data{7, 7});
                           });
  auto garbageChannel = FlutterMethodChannel::methodChannelWithName("garbage", messenger());
  // Dart has no handler for "silent", so calls on it come back empty, which the host reads as not
  // implemented.
  auto silentChannel = FlutterMethodChannel::methodChannelWithName("silent", messenger());

  std::vector<fnd::Value> results;
  auto collect = [&](const fnd::Value& result) {
    EXPECT_TRUE(dispatch::isMainThread());
    results.push_back(result);
  };
  channel->invokeMethod("add", fnd::Array{2, 3}, collect);
  channel->invokeMethod("fail", {}, collect);
  channel->invokeMethod("other", {}, collect);
  silentChannel->invokeMethod("any", {}, collect);
  channel->invokeMethod("add", fnd::Date{1}, collect);  // Cannot be encoded.
  garbageChannel->invokeMethod("any", {}, collect);
  channel->invokeMethod("add", fnd::Array{1, 1});  // No answer wanted.
  pump();
  // Six callbacks arrive, because the call without a callback contributes none.
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[0], fnd::Value(5));
  EXPECT_EQ(results[1], errorValue("dart", "no"));
  EXPECT_EQ(results[2], FlutterMethodNotImplemented());
  EXPECT_EQ(results[3], FlutterMethodNotImplemented());
  auto calls = dart().methodCalls("m");
  // Dart recorded four calls on "m": the three encodable calls with callbacks and the one without.
  // The Date call never left the host.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], FlutterMethodCall("add", fnd::Array{2, 3}));
  EXPECT_EQ(calls[3], FlutterMethodCall("add", fnd::Array{1, 1}));
  std::vector<std::string> codes;
  // The last two results come from the unencodable call and the garbage reply. The codes are
  // sorted before comparing, so either arrival order passes.
  for (size_t i = 4; i < 6; ++i) {
    auto error = FlutterError::fromValue(results[i]);
    ASSERT_TRUE(error) << results[i].description();
    codes.push_back(error->code());
  }
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{kFlutterDecodeErrorCode, kFlutterEncodeErrorCode}));
}

// A stream handler that records what it is asked and keeps its sink.
class RecordingStreamHandler : public FlutterStreamHandler {
 public:
  // Logs the listen with the arguments' description, keeps the sink so the test can push events,
  // and returns listenError, which stays null unless a test sets it.
  std::shared_ptr<FlutterError> onListenWithArguments(const fnd::Value& arguments,
                                                      FlutterEventSink events) override {
    log.push_back("listen " + arguments.description());
    sink = std::move(events);
    return listenError;
  }
  // Logs the cancel and returns cancelError; a non-null error reaches Dart as an error envelope.
  std::shared_ptr<FlutterError> onCancelWithArguments(const fnd::Value& arguments) override {
    log.push_back("cancel " + arguments.description());
    return cancelError;
  }

  std::vector<std::string> log;
  // Replaced on every listen, so a test that needs the earlier sink copies it first.
  FlutterEventSink sink;
  std::shared_ptr<FlutterError> listenError;
  std::shared_ptr<FlutterError> cancelError;
};

class EventChannelTest : public ChannelTest {
 protected:
  // Registers the recording handler on "events" before each test. The engine already exists here,
  // because members are constructed before SetUp runs.
  void SetUp() override {
    channel_ = FlutterEventChannel::eventChannelWithName("events", messenger());
    channel_->setStreamHandler(handler_);
  }

  std::shared_ptr<RecordingStreamHandler> handler_ = std::make_shared<RecordingStreamHandler>();
  std::shared_ptr<FlutterEventChannel> channel_;
};

// A listen is answered with a null success envelope. After that, each sink call becomes one
// message on the channel, and the end of the stream is sent as empty data.
TEST_F(EventChannelTest, ListenEventsAndEndOfStream) {
  auto listen = dart().listen("events", fnd::Dictionary{{"app", "[DEFAULT]"}});
  pump();
  EXPECT_EQ(*listen->envelope(), fnd::Value());
  // The listen arguments are logged in their description form.
  ASSERT_EQ(handler_->log, (std::vector<std::string>{"listen {\"app\": \"[DEFAULT]\"}"}));
  ASSERT_TRUE(handler_->sink);
  // Sink calls are sent without a pump; the messages are checked right after.
  handler_->sink(fnd::Dictionary{{"n", 1}});
  handler_->sink(errorValue("oops", "bad thing", 3));
  handler_->sink(FlutterEndOfEventStream());
  // Each event is one message on the channel, in order.
  auto messages = dart().messagesOnChannel("events");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].data, *FlutterStandardMethodCodec::sharedInstance()->encodeSuccessEnvelope(
                                  fnd::Dictionary{{"n", 1}}));
  EXPECT_EQ(messages[1].data, *FlutterStandardMethodCodec::sharedInstance()->encodeErrorEnvelope(
                                  FlutterError("oops", "bad thing", 3)));
  EXPECT_TRUE(messages[2].data.empty());
  // events decodes each recorded message back into a value, the end of the stream included.
  EXPECT_EQ(dart().events("events"),
            (std::vector<fnd::Value>{fnd::Dictionary{{"n", 1}}, errorValue("oops", "bad thing", 3),
                                     FlutterEndOfEventStream()}));
}

// After a cancel, the sink kept from before goes silent. A second cancel is answered with an error
// and never reaches the handler.
TEST_F(EventChannelTest, CancelStopsTheSink) {
  dart().listen("events");
  pump();
  auto sink = handler_->sink;
  auto cancel = dart().cancel("events", "why");
  pump();
  EXPECT_EQ(*cancel->envelope(), fnd::Value());
  EXPECT_EQ(handler_->log, (std::vector<std::string>{"listen null", "cancel \"why\""}));
  // The old sink still exists, but nothing it sends reaches the channel after the cancel.
  sink("late");
  EXPECT_TRUE(dart().messagesOnChannel("events").empty());
  // A second cancel has nothing to cancel.
  auto again = dart().cancel("events");
  pump();
  EXPECT_EQ(*again->envelope(), errorValue("error", "No active stream to cancel"));
  EXPECT_EQ(handler_->log.size(), 2u);
}

// A second listen without a cancel first cancels the running stream with null arguments, then
// listens again. Only the new sink still delivers.
TEST_F(EventChannelTest, ListeningAgainCancelsTheOldStream) {
  dart().listen("events", 1);
  pump();
  auto oldSink = handler_->sink;
  dart().listen("events", 2);
  pump();
  EXPECT_EQ(handler_->log, (std::vector<std::string>{"listen 1", "cancel null", "listen 2"}));
  oldSink("stale");
  handler_->sink("fresh");
  EXPECT_EQ(dart().events("events"), (std::vector<fnd::Value>{"fresh"}));
}

// Non-null errors returned by listen and cancel reach Dart as error envelopes. A missing message
// and null details match errorValue's defaults.
TEST_F(EventChannelTest, HandlerErrorsAreErrorEnvelopes) {
  handler_->listenError = std::make_shared<FlutterError>("no-listen", "refused", fnd::Value());
  handler_->cancelError = std::make_shared<FlutterError>("no-cancel", std::nullopt, fnd::Value());
  auto listen = dart().listen("events");
  pump();
  EXPECT_EQ(*listen->envelope(), errorValue("no-listen", "refused"));
  auto cancel = dart().cancel("events");
  pump();
  EXPECT_EQ(*cancel->envelope(), errorValue("no-cancel"));
}

// Method names other than listen and cancel get not implemented, and undecodable requests get the
// decode error code; neither reaches the stream handler.
TEST_F(EventChannelTest, OtherMethodsAndMalformedRequests) {
  auto other = dart().invokeMethod("events", "pause", {});
  auto garbage = dart().send("events", fnd::Data{0x01});
  pump();
  EXPECT_EQ(*other->envelope(), FlutterMethodNotImplemented());
  auto error = FlutterError::fromValue(*garbage->envelope());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kFlutterDecodeErrorCode);
  EXPECT_TRUE(handler_->log.empty());
}

// An event the codec cannot encode is replaced by an error event with the encode error code, so
// Dart still receives exactly one event.
TEST_F(EventChannelTest, UnencodableEventsBecomeErrorEvents) {
  dart().listen("events");
  pump();
  handler_->sink(fnd::Date{5});
  auto events = dart().events("events");
  ASSERT_EQ(events.size(), 1u);
  auto error = FlutterError::fromValue(events[0]);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kFlutterEncodeErrorCode);
}

// Removing the handler silences the sink it was given, and a later listen is answered as not
// implemented.
TEST_F(EventChannelTest, RemovingTheHandlerSilencesItsSink) {
  dart().listen("events");
  pump();
  channel_->setStreamHandler(nullptr);
  handler_->sink("after removal");
  auto listen = dart().listen("events");
  pump();
  EXPECT_TRUE(dart().events("events").empty());
  EXPECT_EQ(*listen->envelope(), FlutterMethodNotImplemented());
}

// Replies and events sent from other threads reach Dart once each, in the order they were sent.
TEST_F(EventChannelTest, RepliesAndEventsFromOtherThreadsArriveInOrder) {
  // The call count; both the reply-order check and the worker-event check compare against 0
  // through 199.
  constexpr int kMessages = 200;
  // A queue owned by the test. The method handler hands its work to this queue, so replies and
  // events are sent from a thread other than main.
  auto worker = dispatch::Queue::create("com.example.flutter.worker");
  auto methods = FlutterMethodChannel::methodChannelWithName("work", messenger());
  methods->setMethodCallHandler([&](const FlutterMethodCall& call, FlutterResult result) {
    // Handed to another thread, which answers later, in the order the calls came.
    worker->async([call, result, sink = handler_->sink] {
      // Both the event and the reply carry the call's argument i, so each can be matched to the
      // order of the calls.
      sink(call.arguments());
      result(call.arguments());
    });
  });
  dart().listen("events");
  pump();

  std::mutex mutex;
  std::vector<int64_t> replyOrder;  // Guarded by mutex.
  std::vector<std::shared_ptr<FlutterDartReply>> replies;
  // Each call is encoded by hand and sent raw. Its callback records i under the mutex, so
  // replyOrder shows the order in which the replies arrived.
  for (int i = 0; i < kMessages; ++i) {
    auto data =
        *FlutterStandardMethodCodec::sharedInstance()->encodeMethodCall(FlutterMethodCall("n", i));
    replies.push_back(dart().send("work", data, [&, i](const fnd::Data&) {
      std::lock_guard<std::mutex> lock(mutex);
      replyOrder.push_back(i);
    }));
  }
  // Threads other than the worker also send events, concurrently.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each of four threads sends 50 pairs {t, k} with k counting up, so the order within each
    // thread can be checked afterwards.
    threads.emplace_back([sink = handler_->sink, t] {
      for (int k = 0; k < 50; ++k) sink(fnd::Array{t, k});
    });
  }
  pump();               // Every call reaches its handler...
  worker->sync([] {});  // ...and the worker has answered them all.
  // Joining makes sure all 200 pair events have been sent before the events are read.
  for (auto& thread : threads) thread.join();

  std::vector<int64_t> expected;
  for (int i = 0; i < kMessages; ++i) expected.push_back(i);
  EXPECT_EQ(replyOrder, expected);
  // Each reply envelope holds its own call's argument, so no reply went to the wrong call.
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(*replies[i]->envelope(), fnd::Value(i));

  // Events of the worker came in its order; each thread's events came in that thread's order.
  std::vector<int64_t> workerEvents;
  std::vector<int> nextPerThread(4, 0);
  for (const fnd::Value& event : dart().events("events")) {
    // Worker events are the bare ints taken from the call arguments, and thread events are arrays,
    // which tells the two apart.
    if (event.isInt()) {
      workerEvents.push_back(event.asInt());
    } else {
      const fnd::Array& pair = *event.array();
      int t = static_cast<int>(pair[0].asInt());
      // Checks that thread t's k values arrive as 0, 1, 2 and so on, with no gaps or repeats.
      EXPECT_EQ(pair[1].asInt(), nextPerThread[t]++);
    }
  }
  EXPECT_EQ(workerEvents, expected);
  // Every thread's counter reaching 50 shows that none of its events were lost.
  EXPECT_EQ(nextPerThread, std::vector<int>(4, 50));
}

}  // namespace
}  // namespace flutter
