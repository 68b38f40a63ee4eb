/*
 * Binds the 23 host API methods to their message channels and provides the codec that decodes
 * their arguments and encodes their replies. ZudiroruVireldaHostApiSetup walks Handlers() in order
 * and builds each channel name from the API name plus the method name. For each one it installs a
 * handler that decodes the message with the shared codec, requires a list, wraps the list in
 * ChannelArguments and runs the bound method. The method's completion is shaped by Completions
 * into a reply and encoded through wrapResult. Passing a null api clears every handler instead.
 * The type list, the codec and the handler table are each built once on first call and never
 * freed.
 */
#include "plugins/cloud_virelda/virelda_host_api.h"

#include <type_traits>
#include <utility>

#include "platform/flutter/channel_arguments.h"
#include "plugins/zudiroru_core/pigeon.h"
#include "plugins/zudiroru_core/pigeon_binding.h"

// ---- Codec ----

const std::vector<zudiroru::PigeonType>& ZudiroruVireldaHostApiTypes() {
  using zudiroru::PigeonType;
  // Heap-allocated on first call and never deleted, so the returned reference stays valid for the
  // whole process. Each entry pairs a Pigeon record type with its own kType tag.
  static const auto* types = new std::vector<PigeonType>{
      PigeonType::of<AggregateQuery>(AggregateQuery::kType),
      PigeonType::of<AggregateQueryResponse>(AggregateQueryResponse::kType),
      PigeonType::of<DocumentReferenceRequest>(DocumentReferenceRequest::kType),
      PigeonType::of<VireldaPigeonZudiroruApp>(VireldaPigeonZudiroruApp::kType),
      PigeonType::of<PigeonDocumentChange>(PigeonDocumentChange::kType),
      PigeonType::of<PigeonDocumentOption>(PigeonDocumentOption::kType),
      PigeonType::of<PigeonDocumentSnapshot>(PigeonDocumentSnapshot::kType),
      PigeonType::of<PigeonZudiroruSettings>(PigeonZudiroruSettings::kType),
      PigeonType::of<PigeonGetOptions>(PigeonGetOptions::kType),
      PigeonType::of<PigeonQueryParameters>(PigeonQueryParameters::kType),
      PigeonType::of<PigeonQuerySnapshot>(PigeonQuerySnapshot::kType),
      PigeonType::of<PigeonSnapshotMetadata>(PigeonSnapshotMetadata::kType),
      PigeonType::of<PigeonTransactionCommand>(PigeonTransactionCommand::kType),
  };
  return *types;
}

std::shared_ptr<const flutter::FlutterStandardMessageCodec> ZudiroruVireldaHostApiGetCodec() {
  // One codec for every channel handler, built on first call and never freed. Every caller gets a
  // copy of the same shared_ptr, so all channels decode and encode with the same reader-writer.
  static const auto* codec = new std::shared_ptr<const flutter::FlutterStandardMessageCodec>(
      flutter::FlutterStandardMessageCodec::codecWithReaderWriter(
          std::make_shared<ZudiroruVireldaHostApiCodecReaderWriter>()));
  return *codec;
}

// ---- Channels ----

namespace {

using Api = ZudiroruVireldaHostApi;

// Sent when reading an argument failed, that is, when args.ok() is false after the bound method
// has run.
constexpr const char* kInvalidArgumentCode = "invalid-argument";
using Reply =
    std::function<void(const fnd::Value& result, std::shared_ptr<flutter::FlutterError> error)>;

using Args = flutter::ChannelArguments;

using Handler = std::function<void(Args& args, Api& api, Reply reply)>;

// Makes the method's completion of the reply.
struct Completions {
  // The branch is chosen at compile time from the completion type the bound method declares. A
  // void completion replies with a null result and its error; a result completion forwards its
  // value.
  template <typename Completion>
  static Completion make(const Reply& reply) {
    if constexpr (std::is_same_v<Completion, Api::VoidCompletion>) {
      return [reply](std::shared_ptr<flutter::FlutterError> error) { reply(fnd::Value(), error); };
    } else {
      static_assert(std::is_same_v<Completion, Api::ResultCompletion>);
      return [reply](const fnd::Value& result, std::shared_ptr<flutter::FlutterError> error) {
        // The result is dropped whenever an error is present, so a reply never carries both a
        // value and an error.
        reply(error ? fnd::Value() : result, error);
      };
    }
  }
};

template <typename Method>
Handler Bind(Method method) {
  return zudiroru::PigeonBind<Completions, Reply>(method);
}

// The 23 methods in declaration order, which is also the order of their channels.
const std::vector<std::pair<const char*, Handler>>& Handlers() {
  // The strings are appended to kZudiroruVireldaHostApiName to form each channel, so renaming one
  // changes the channel Dart must call. The table is built once and never freed.
  static const auto* handlers = new std::vector<std::pair<const char*, Handler>>{
      {"loadBundle", Bind(&Api::loadBundleApp)},
      {"namedQueryGet", Bind(&Api::namedQueryGetApp)},
      {"clearPersistence", Bind(&Api::clearPersistenceApp)},
      {"disableNetwork", Bind(&Api::disableNetworkApp)},
      {"enableNetwork", Bind(&Api::enableNetworkApp)},
      {"terminate", Bind(&Api::terminateApp)},
      {"waitForPendingWrites", Bind(&Api::waitForPendingWritesApp)},
      {"setIndexConfiguration", Bind(&Api::setIndexConfigurationApp)},
      {"setLoggingEnabled", Bind(&Api::setLoggingEnabledLoggingEnabled)},
      {"snapshotsInSyncSetup", Bind(&Api::snapshotsInSyncSetupApp)},
      {"transactionCreate", Bind(&Api::transactionCreateApp)},
      {"transactionStoreResult", Bind(&Api::transactionStoreResultTransactionId)},
      {"transactionGet", Bind(&Api::transactionGetApp)},
      {"documentReferenceSet", Bind(&Api::documentReferenceSetApp)},
      {"documentReferenceUpdate", Bind(&Api::documentReferenceUpdateApp)},
      {"documentReferenceGet", Bind(&Api::documentReferenceGetApp)},
      {"documentReferenceDelete", Bind(&Api::documentReferenceDeleteApp)},
      {"queryGet", Bind(&Api::queryGetApp)},
      {"aggregateQuery", Bind(&Api::aggregateQueryApp)},
      {"writeBatchCommit", Bind(&Api::writeBatchCommitApp)},
      {"querySnapshot", Bind(&Api::querySnapshotApp)},
      {"documentReferenceSnapshot", Bind(&Api::documentReferenceSnapshotApp)},
      {"persistenceCacheIndexManagerRequest", Bind(&Api::persistenceCacheIndexManagerRequestApp)},
  };
  return *handlers;
}

}  // namespace

void ZudiroruVireldaHostApiSetup(const std::shared_ptr<flutter::FlutterBinaryMessenger>& messenger,
                                 const std::shared_ptr<ZudiroruVireldaHostApi>& api) {
  // With a null api, every channel's handler is set to null, which detaches the API from the
  // messenger.
  for (const auto& [method, handler] : Handlers()) {
    std::string channel =
        zudiroru::PigeonChannelName(std::string(kZudiroruVireldaHostApiName) + method);
    if (!api) {
      messenger->setMessageHandlerOnChannel(channel, nullptr);
      continue;
    }
    // Copied so the lambda owns its own method name and handler rather than referring to the
    // loop's structured bindings.
    std::string name = method;
    Handler run = handler;
    messenger->setMessageHandlerOnChannel(
        channel, [api, name, run](const fnd::Data& message, flutter::FlutterBinaryReply reply) {
          // Fetched once per message; it is the same static codec every time.
          auto codec = ZudiroruVireldaHostApiGetCodec();
          auto send = [reply, codec](const fnd::Value& result,
                                     std::shared_ptr<flutter::FlutterError> error) {
            // Every answer, success or error, goes through wrapResult and the Pigeon reply
            // encoding before reaching the messenger.
            reply(zudiroru::PigeonEncodeReply(*codec, wrapResult(result, error)));
          };
          fnd::Error error;
          auto decoded = codec->decode(message, &error);
          // Arguments always arrive as a list. A decode failure reports the codec's own error
          // text, while a decoded non-list value is reported with the method's name.
          if (!decoded || !decoded->isArray()) {
            reply(zudiroru::PigeonDecodeErrorReply(
                *codec, decoded ? "The arguments of " + name + " are not a list."
                                : error.localizedDescription()));
            return;
          }
          Args args = Args::ofList(name, *decoded);
          run(args, *api, send);
          // If reading an argument failed, Args holds a refusal, which is sent here as an
          // invalid-argument error.
          if (!args.ok()) send(fnd::Value(), args.refusal(kInvalidArgumentCode));
        });
  }
}
