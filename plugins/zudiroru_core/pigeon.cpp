/*
 * Builds the channel names and reply envelopes of generated host interfaces, reads typed fields
 * out of argument lists, and installs handlers on channels. SetUpPigeonChannel decodes each
 * incoming message with the channel's codec. A decode failure is logged and answered with
 * PigeonDecodeErrorReply. Otherwise the decoded request goes to the handler, along with a callback
 * that encodes the handler's envelope through PigeonEncodeReply. Every typed reader goes through
 * GetNullableObjectAtIndex, so an index past the end reads as absent rather than failing.
 */
#include "plugins/zudiroru_core/pigeon.h"

#include "platform/flutter/log.h"
#include "platform/foundation/text.h"

namespace zudiroru {

// For example, name "pkg.Api.m" with suffix "a" gives the prefix followed by "pkg.Api.m.a". An
// empty suffix adds no trailing dot.
std::string PigeonChannelName(std::string_view name, std::string_view suffix) {
  std::string channel = kPigeonChannelPrefix;
  channel += name;
  if (!suffix.empty()) {
    channel += '.';
    channel += suffix;
  }
  return channel;
}

std::string PluginChannelName(std::string_view package) {
  std::string channel = kPluginChannelPrefix;
  channel += '/';
  channel += package;
  return channel;
}

}  // namespace zudiroru

fnd::Value GetNullableObjectAtIndex(const fnd::Array& list, size_t index) {
  // A short list reads as null here instead of indexing past its end.
  if (index >= list.size()) return fnd::Value();
  return list[index];
}

fnd::Value GetNullableObjectAtIndex(const fnd::Value& list, size_t index) {
  const fnd::Array* array = list.array();
  return array ? GetNullableObjectAtIndex(*array, index) : fnd::Value();
}

fnd::Value wrapResult(const fnd::Value& result,
                      const std::shared_ptr<const flutter::FlutterError>& error) {
  // Success is wrapped in a one-element list even when the result is null, so the envelope length
  // (1 against 3) separates success from error.
  if (!error) return fnd::Value(fnd::Array{result});
  return fnd::Value(fnd::Array{
      fnd::Value(error->code()),
      error->message() ? fnd::Value(fnd::CutEcho(*error->message(), fnd::kErrorMessageLimit))
                       : fnd::Value(),
      error->details(),
  });
}

namespace zudiroru {

bool PigeonMessage::isEqual(const fnd::Record& other) const {
  auto* o = dynamic_cast<const PigeonMessage*>(&other);
  // Both sides are wrapped in fnd::Value so the field lists compare element by element with Value
  // equality. The typeName check keeps two types with equal lists apart.
  return o && o->typeName() == typeName() && fnd::Value(o->toList()) == fnd::Value(toList());
}

// The hash uses the same field list as isEqual, so equal records hash alike. The type name is not
// mixed in.
size_t PigeonMessage::hash() const { return fnd::Value(toList()).hash(); }

std::string PigeonMessage::description() const {
  return "<" + typeName() + " " + fnd::Value(toList()).description() + ">";
}

std::optional<std::string> PigeonString(const fnd::Array& list, size_t index) {
  fnd::Value v = GetNullableObjectAtIndex(list, index);
  if (v.isString()) return v.asString();
  return std::nullopt;
}

std::optional<bool> PigeonBool(const fnd::Array& list, size_t index) {
  fnd::Value v = GetNullableObjectAtIndex(list, index);
  // Numbers are accepted and converted by asBool. Likewise, PigeonInt and PigeonDouble accept
  // booleans.
  if (v.isBool() || v.isNumber()) return v.asBool();
  return std::nullopt;
}

std::optional<int64_t> PigeonInt(const fnd::Array& list, size_t index) {
  fnd::Value v = GetNullableObjectAtIndex(list, index);
  if (v.isNumber() || v.isBool()) return v.asInt();
  return std::nullopt;
}

std::optional<double> PigeonDouble(const fnd::Array& list, size_t index) {
  fnd::Value v = GetNullableObjectAtIndex(list, index);
  if (v.isNumber() || v.isBool()) return v.asDouble();
  return std::nullopt;
}

std::optional<fnd::Dictionary> PigeonDictionary(const fnd::Array& list, size_t index) {
  fnd::Value v = GetNullableObjectAtIndex(list, index);
  if (const fnd::Dictionary* d = v.dictionary()) return *d;
  return std::nullopt;
}

std::optional<fnd::Array> PigeonArray(const fnd::Array& list, size_t index) {
  fnd::Value v = GetNullableObjectAtIndex(list, index);
  if (const fnd::Array* a = v.array()) return *a;
  return std::nullopt;
}

fnd::Error PigeonRecordError(uint8_t type) {
  return fnd::Error::withDescription(
      flutter::kFlutterCodecErrorDomain, flutter::kFlutterCodecInvalidValue,
      "Record of type " + std::to_string(type) + " does not hold a valid field list.");
}

fnd::Data PigeonDecodeErrorReply(const flutter::FlutterMessageCodec& codec,
                                 const std::string& description) {
  const fnd::Value envelope(
      fnd::Array{fnd::Value(flutter::kFlutterDecodeErrorCode),
                 fnd::Value(fnd::CutEcho(description, fnd::kErrorMessageLimit)), fnd::Value()});
  // The channel's own codec is tried first. The standard codec is only a fallback, and empty data
  // results only if that fails too.
  if (auto data = codec.encode(envelope)) return *data;
  // A codec that cannot write the description: the standard one can write any string.
  return flutter::FlutterStandardMessageCodec::sharedInstance()->encode(envelope).value_or(
      fnd::Data{});
}

fnd::Data PigeonEncodeReply(const flutter::FlutterMessageCodec& codec, const fnd::Value& envelope) {
  fnd::Error error;
  // The encoding error's description becomes the message of the fallback envelope, which goes
  // through the same codec.
  if (auto data = codec.encode(envelope, &error)) return *data;
  const fnd::Value fallback(fnd::Array{fnd::Value(flutter::kFlutterEncodeErrorCode),
                                       fnd::Value(error.localizedDescription()), fnd::Value()});
  return codec.encode(fallback).value_or(fnd::Data{});
}

void SetUpPigeonChannel(const std::shared_ptr<flutter::FlutterBinaryMessenger>& messenger,
                        std::string_view name, std::string_view suffix,
                        std::shared_ptr<const flutter::FlutterMessageCodec> codec,
                        flutter::FlutterMessageHandler handler) {
  const std::string channel = PigeonChannelName(name, suffix);
  // A null handler unregisters the channel instead of installing a wrapper.
  if (!handler) {
    messenger->setMessageHandlerOnChannel(channel, nullptr);
    return;
  }
  messenger->setMessageHandlerOnChannel(
      channel, [channel, codec = std::move(codec), handler = std::move(handler)](
                   const fnd::Data& message, flutter::FlutterBinaryReply reply) {
        fnd::Error error;
        std::optional<fnd::Value> request = codec->decode(message, &error);
        if (!request) {
          flutter::FlutterLog("malformed message on channel \"" + channel +
                              "\": " + error.localizedDescription());
          reply(PigeonDecodeErrorReply(*codec, error.localizedDescription()));
          return;
        }
        // The callback keeps its own copies of codec and reply, so it stays usable after this
        // lambda returns.
        handler(*request, [codec, reply](const fnd::Value& envelope) {
          reply(PigeonEncodeReply(*codec, envelope));
        });
      });
}

}  // namespace zudiroru
