/*
 * Binds named channels on a binary messenger to codecs. A basic channel carries plain values, a
 * method channel carries calls answered by success or error envelopes, and an event channel runs
 * the listen and cancel protocol over method calls and pushes events through sinks. Every incoming
 * path decodes first; on malformed input it logs and answers with empty data or an encoded error,
 * and the user handler is not called. Handlers installed on the messenger capture copies of the
 * codec pointer and the name, not the channel, so they keep working after the channel object is
 * gone. Each event sink is tied to a stream generation, which lets a stale sink fall silent.
 */
#include "platform/flutter/channels.h"

#include <atomic>
#include <utility>

#include "platform/dispatch/queue.h"
#include "platform/flutter/log.h"
#include "platform/flutter/standard_codec.h"
#include "platform/foundation/text.h"

namespace flutter {

namespace {

// The methods of the event-channel protocol.
constexpr const char* kListenMethod = "listen";
constexpr const char* kCancelMethod = "cancel";

// A null codec falls back to the shared standard one, so codec_ is never null in any of the three
// channels.
std::shared_ptr<const FlutterMessageCodec> orStandard(
    std::shared_ptr<const FlutterMessageCodec> codec) {
  if (codec) return codec;
  return FlutterStandardMessageCodec::sharedInstance();
}

std::shared_ptr<const FlutterMethodCodec> orStandard(
    std::shared_ptr<const FlutterMethodCodec> codec) {
  if (codec) return codec;
  return FlutterStandardMethodCodec::sharedInstance();
}

// An error envelope; when the error itself cannot be encoded, one that says so; empty when not
// even that can be (a codec that refuses plain strings).
fnd::Data encodeError(const FlutterMethodCodec& codec, const FlutterError& flutterError,
                      const std::string& channel) {
  // The first encoding error is kept only to describe the failure in the log and in the fallback
  // error.
  fnd::Error error;
  // A message that would echo a huge input is cut.
  if (flutterError.message() && flutterError.message()->size() > fnd::kErrorMessageLimit) {
    // Only the message is shortened; code, details and stack trace go through as given, and if
    // they still fail to encode, the fallback below is used.
    FlutterError cut(flutterError.code(),
                     fnd::CutEcho(*flutterError.message(), fnd::kErrorMessageLimit),
                     flutterError.details(), flutterError.stacktrace());
    if (auto data = codec.encodeErrorEnvelope(cut, &error)) return *data;
  } else if (auto data = codec.encodeErrorEnvelope(flutterError, &error)) {
    return *data;
  }
  FlutterLog("failed to encode an error on channel \"" + channel +
             "\": " + error.localizedDescription());
  // The fallback drops the original details and stack trace, keeping only kFlutterEncodeErrorCode
  // and the encoder's description; a second failure is not described.
  FlutterError fallback(kFlutterEncodeErrorCode, error.localizedDescription(), fnd::Value());
  if (auto data = codec.encodeErrorEnvelope(fallback)) return *data;
  // Empty data is also what the handlers below send for an unimplemented method, and invokeMethod
  // reads an empty reply as FlutterMethodNotImplemented.
  return {};
}

// The envelope of a method-call result or an event.
fnd::Data encodeResult(const FlutterMethodCodec& codec, const fnd::Value& result,
                       const std::string& channel) {
  // A FlutterError given as a result or event is sent as an error envelope rather than as a
  // success value, so handlers report failures through the same callback.
  if (auto flutterError = FlutterError::fromValue(result)) {
    return encodeError(codec, *flutterError, channel);
  }
  fnd::Error error;
  if (auto data = codec.encodeSuccessEnvelope(result, &error)) return *data;
  FlutterLog("failed to encode a result on channel \"" + channel +
             "\": " + error.localizedDescription());
  // A result that cannot be encoded still gets an answer: an error envelope carrying
  // kFlutterEncodeErrorCode and the encoder's description.
  return encodeError(
      codec, FlutterError(kFlutterEncodeErrorCode, error.localizedDescription(), fnd::Value()),
      channel);
}

}  // namespace

// FlutterBasicMessageChannel

FlutterBasicMessageChannel::FlutterBasicMessageChannel(
    std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger,
    std::shared_ptr<const FlutterMessageCodec> codec)
    : name_(std::move(name)), messenger_(std::move(messenger)), codec_(orStandard(codec)) {}

std::shared_ptr<FlutterBasicMessageChannel> FlutterBasicMessageChannel::messageChannelWithName(
    std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger,
    std::shared_ptr<const FlutterMessageCodec> codec) {
  return std::make_shared<FlutterBasicMessageChannel>(std::move(name), std::move(messenger),
                                                      std::move(codec));
}

void FlutterBasicMessageChannel::sendMessage(const fnd::Value& message, FlutterReply callback) {
  fnd::Error error;
  auto data = codec_->encode(message, &error);
  if (!data) {
    FlutterLog("failed to encode a message on channel \"" + name_ +
               "\": " + error.localizedDescription());
    // An unencodable message is never sent. The callback still gets a null value, posted to the
    // main queue so that it never runs before sendMessage returns.
    if (callback) dispatch::Queue::main()->async([callback] { callback(fnd::Value()); });
    return;
  }
  // Without a callback no reply closure is registered, so any reply is neither decoded nor logged.
  if (!callback) {
    messenger_->sendOnChannel(name_, *data);
    return;
  }
  messenger_->sendOnChannel(name_, *data,
                            [codec = codec_, callback, name = name_](const fnd::Data& reply) {
                              fnd::Error error;
                              auto value = codec->decode(reply, &error);
                              // A malformed reply reaches the callback as a null value, the same
                              // value given when the message could not be encoded.
                              if (!value) {
                                FlutterLog("malformed reply on channel \"" + name +
                                           "\": " + error.localizedDescription());
                                callback(fnd::Value());
                                return;
                              }
                              callback(*value);
                            });
}

void FlutterBasicMessageChannel::setMessageHandler(FlutterMessageHandler handler) {
  // A null handler removes the channel's handler from the messenger.
  if (!handler) {
    messenger_->setMessageHandlerOnChannel(name_, nullptr);
    return;
  }
  messenger_->setMessageHandlerOnChannel(
      name_, [codec = codec_, handler = std::move(handler), name = name_](
                 const fnd::Data& message, FlutterBinaryReply reply) {
        fnd::Error error;
        auto value = codec->decode(message, &error);
        if (!value) {
          FlutterLog("malformed message on channel \"" + name +
                     "\" answered with no reply: " + error.localizedDescription());
          // An undecodable message is answered with empty data so the sender is not left without a
          // reply, and the user handler never runs.
          reply({});
          return;
        }
        // The handler gets a reply closure holding its own copies of the codec, reply and name, so
        // it may answer after this call returns.
        handler(*value, [codec, reply, name](const fnd::Value& answer) {
          fnd::Error error;
          auto data = codec->encode(answer, &error);
          if (!data) {
            FlutterLog("failed to encode a reply on channel \"" + name +
                       "\": " + error.localizedDescription());
            reply({});
            return;
          }
          reply(*data);
        });
      });
}

// FlutterMethodChannel

FlutterMethodChannel::FlutterMethodChannel(std::string name,
                                           std::shared_ptr<FlutterBinaryMessenger> messenger,
                                           std::shared_ptr<const FlutterMethodCodec> codec)
    : name_(std::move(name)), messenger_(std::move(messenger)), codec_(orStandard(codec)) {}

std::shared_ptr<FlutterMethodChannel> FlutterMethodChannel::methodChannelWithName(
    std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger,
    std::shared_ptr<const FlutterMethodCodec> codec) {
  return std::make_shared<FlutterMethodChannel>(std::move(name), std::move(messenger),
                                                std::move(codec));
}

void FlutterMethodChannel::invokeMethod(const std::string& method, const fnd::Value& arguments,
                                        FlutterResult callback) {
  fnd::Error error;
  // On failure the callback gets a FlutterError with kFlutterEncodeErrorCode, posted to the main
  // queue rather than called before invokeMethod returns.
  auto message = codec_->encodeMethodCall(FlutterMethodCall(method, arguments), &error);
  if (!message) {
    std::string description = error.localizedDescription();
    FlutterLog("failed to encode a call of \"" + method + "\" on channel \"" + name_ +
               "\": " + description);
    if (callback) {
      dispatch::Queue::main()->async([callback, description] {
        callback(FlutterError::errorWithCode(kFlutterEncodeErrorCode, description));
      });
    }
    return;
  }
  if (!callback) {
    messenger_->sendOnChannel(name_, *message);
    return;
  }
  messenger_->sendOnChannel(
      name_, *message, [codec = codec_, callback, name = name_](const fnd::Data& reply) {
        // Empty reply data is what setMethodCallHandler sends for an unimplemented method, so it
        // is reported as FlutterMethodNotImplemented rather than decoded.
        if (reply.empty()) {
          callback(FlutterMethodNotImplemented());
          return;
        }
        fnd::Error error;
        auto result = codec->decodeEnvelope(reply, &error);
        if (!result) {
          FlutterLog("malformed reply on channel \"" + name +
                     "\": " + error.localizedDescription());
          // A reply that cannot be decoded becomes a FlutterError with kFlutterDecodeErrorCode
          // carrying the decoder's description.
          callback(
              FlutterError::errorWithCode(kFlutterDecodeErrorCode, error.localizedDescription()));
          return;
        }
        callback(*result);
      });
}

void FlutterMethodChannel::setMethodCallHandler(FlutterMethodCallHandler handler) {
  if (!handler) {
    messenger_->setMessageHandlerOnChannel(name_, nullptr);
    return;
  }
  messenger_->setMessageHandlerOnChannel(name_, [codec = codec_, handler = std::move(handler),
                                                 name = name_](const fnd::Data& message,
                                                               FlutterBinaryReply reply) {
    fnd::Error error;
    auto call = codec->decodeMethodCall(message, &error);
    // A call that cannot be decoded gets an error envelope with kFlutterDecodeErrorCode, whereas
    // the basic channel answers a malformed message with empty data.
    if (!call) {
      FlutterLog("malformed method call on channel \"" + name +
                 "\": " + error.localizedDescription());
      reply(encodeError(
          *codec, FlutterError(kFlutterDecodeErrorCode, error.localizedDescription(), fnd::Value()),
          name));
      return;
    }
    handler(*call, [codec, reply, name](const fnd::Value& result) {
      // The not-implemented marker is answered with empty data, not encoded, which is the form
      // invokeMethod reads as FlutterMethodNotImplemented.
      if (result == FlutterMethodNotImplemented()) {
        reply({});
        return;
      }
      reply(encodeResult(*codec, result, name));
    });
  });
}

// FlutterEventChannel

struct FlutterEventChannel::StreamState {
  // Each handler given to setStreamHandler gets a fresh state, so generations and the active flag
  // never carry over from an earlier handler.
  explicit StreamState(std::shared_ptr<FlutterStreamHandler> handler)
      : handler(std::move(handler)) {}

  // Constant after construction.
  const std::shared_ptr<FlutterStreamHandler> handler;
  // Bumped by every listen and cancel, and set to 0 when the handler is replaced: a sink sends
  // only while the generation it was made in is current.
  std::atomic<uint64_t> generation{1};
  // Main queue only.
  bool active = false;

  // Moves to the next generation (stored in *current when non-null); false once retired.
  bool advance(uint64_t* current) {
    // The compare-exchange loop keeps a retirement to 0 from being undone. Example: with
    // generation 3, advance stores 4 and reports 4; if setStreamHandler stores 0 between the load
    // and the exchange, compare_exchange_weak fails, reloads 0, and advance returns false.
    uint64_t g = generation.load();
    do {
      if (g == 0) return false;
    } while (!generation.compare_exchange_weak(g, g + 1));
    if (current) *current = g + 1;
    return true;
  }
};

FlutterEventChannel::FlutterEventChannel(std::string name,
                                         std::shared_ptr<FlutterBinaryMessenger> messenger,
                                         std::shared_ptr<const FlutterMethodCodec> codec)
    : name_(std::move(name)), messenger_(std::move(messenger)), codec_(orStandard(codec)) {}

std::shared_ptr<FlutterEventChannel> FlutterEventChannel::eventChannelWithName(
    std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger,
    std::shared_ptr<const FlutterMethodCodec> codec) {
  return std::make_shared<FlutterEventChannel>(std::move(name), std::move(messenger),
                                               std::move(codec));
}

void FlutterEventChannel::setStreamHandler(std::shared_ptr<FlutterStreamHandler> handler) {
  // The new state is built outside the lock and published under it. Storing 0 retires the old
  // state, so every sink it made falls silent, even sinks its stream handler still holds.
  std::shared_ptr<StreamState> state;
  if (handler) state = std::make_shared<StreamState>(std::move(handler));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_) state_->generation.store(0);
    state_ = state;
  }
  // A null handler leaves state_ null and removes the channel's handler from the messenger.
  if (!state) {
    messenger_->setMessageHandlerOnChannel(name_, nullptr);
    return;
  }
  // The messenger keeps what the handler captures; the sinks keep the messenger weakly, so that
  // a sink held by a stream handler does not keep the messenger alive in a cycle.
  std::weak_ptr<FlutterBinaryMessenger> weakMessenger = messenger_;
  messenger_->setMessageHandlerOnChannel(name_, [state, codec = codec_, name = name_,
                                                 weakMessenger](const fnd::Data& message,
                                                                FlutterBinaryReply reply) {
    fnd::Error error;
    auto call = codec->decodeMethodCall(message, &error);
    if (!call) {
      FlutterLog("malformed stream request on channel \"" + name +
                 "\": " + error.localizedDescription());
      reply(encodeError(
          *codec, FlutterError(kFlutterDecodeErrorCode, error.localizedDescription(), fnd::Value()),
          name));
      return;
    }
    if (call->method() == kListenMethod) {
      // A listen while a stream is active first cancels it with null arguments; a failed cancel is
      // only logged, and the new listen goes on.
      if (state->active) {
        if (auto cancelError = state->handler->onCancelWithArguments(fnd::Value())) {
          FlutterLog("failed to cancel the existing stream on channel \"" + name +
                     "\": " + cancelError->description());
        }
      }
      uint64_t generation = 0;
      // Moving the generation makes the sink of any earlier listen stale. A state already retired
      // by setStreamHandler answers with empty data and never calls onListen.
      if (!state->advance(&generation)) return reply({});
      state->active = true;
      // The stream handler keeps the sink and the state keeps the handler: the sink keeps the
      // state weakly so that the three do not keep each other alive.
      std::weak_ptr<StreamState> weakState = state;
      FlutterEventSink sink = [weakState, generation, codec, name,
                               weakMessenger](const fnd::Value& event) {
        auto current = weakState.lock();
        // Each check guards a different lifetime: a destroyed state, a later listen or cancel or a
        // replaced handler, and a destroyed messenger. Example: a sink made at generation 2 drops
        // its events once a cancel has moved the generation to 3.
        if (!current || current->generation.load() != generation) return;
        auto messenger = weakMessenger.lock();
        if (!messenger) return;
        // End of stream goes out as empty data rather than as an encoded envelope.
        if (event == FlutterEndOfEventStream()) {
          messenger->sendOnChannel(name, fnd::Data());
        } else {
          messenger->sendOnChannel(name, encodeResult(*codec, event, name));
        }
      };
      // The sink exists before onListen runs, so the handler may send events from inside onListen;
      // those go out ahead of this call's reply.
      auto listenError = state->handler->onListenWithArguments(call->arguments(), sink);
      // A listen error goes back as an error envelope; success is a success envelope holding a
      // null value.
      reply(listenError ? encodeError(*codec, *listenError, name)
                        : encodeResult(*codec, fnd::Value(), name));
    } else if (call->method() == kCancelMethod) {
      // A cancel with no active stream gets an error envelope with code "error", and onCancel is
      // not called.
      if (!state->active) {
        reply(encodeError(*codec, FlutterError("error", "No active stream to cancel", fnd::Value()),
                          name));
        return;
      }
      // The flag is cleared and the generation moved before onCancel runs, so events the handler
      // sends while cancelling are already dropped.
      state->active = false;
      state->advance(nullptr);
      auto cancelError = state->handler->onCancelWithArguments(call->arguments());
      reply(cancelError ? encodeError(*codec, *cancelError, name)
                        : encodeResult(*codec, fnd::Value(), name));
    } else {
      // Any other method gets empty data, the not-implemented reply.
      reply({});
    }
  });
}

}  // namespace flutter
