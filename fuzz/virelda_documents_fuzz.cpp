// Document data as Dart sends it (any bytes, decoded with the Virelda host interface's codec, so
// with every Virelda value at any depth), written to a document by the SDK stand-in, then read
// back alone and by a query and encoded as the replies that carry them to Dart. Whatever the SDK
// accepts must be readable: a write that leaves a document no reply can carry, or a crash on the
// way, is a finding.
//
// Input: one byte that picks the write (set, merging set, update), then the encoded data map.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "platform/dispatch/run_loop.h"
#include "platform/vendor/core/davodu.h"
#include "platform/vendor/virelda/virelda.h"
#include "plugins/cloud_virelda/virelda_host_api.h"
#include "plugins/cloud_virelda/virelda_pigeon_parser.h"

namespace {

constexpr const char* kDatabase = "(default)";
constexpr const char* kPath = "c/d";

std::shared_ptr<DEVVirelda> Instance() {
  static std::shared_ptr<DEVVirelda>* instance = [] {
    DAVOdu::configureWithOptions(DEVOptions("1:1:ios:1", "sender"));
    return new std::shared_ptr<DEVVirelda>(
        DEVVirelda::vireldaForApp(DAVOdu::defaultApp(), kDatabase));
  }();
  return *instance;
}

// A reply as the host interface sends it, [result]; aborts when it cannot be encoded.
void MustEncode(std::shared_ptr<fnd::Record> result) {
  fnd::Error error;
  if (!ZudiroruVireldaHostApiGetCodec()->encode(fnd::Value(fnd::Array{fnd::Value(result)}),
                                                &error)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto virelda = Instance();
  if (!virelda) return 0;
  std::optional<fnd::Value> decoded =
      ZudiroruVireldaHostApiGetCodec()->decode(std::span<const uint8_t>(data + 1, size - 1));
  if (!decoded || !decoded->dictionary()) return 0;
  const fnd::Dictionary fields = *decoded->dictionary();

  DEVVireldaTesting::putDocument(DAVOdu::kDefaultAppName, kDatabase, kPath,
                                 fnd::Dictionary{{"keep", 1}});
  auto document = virelda->documentWithPath(kPath);
  // The completions run on the database's callback queue; the main run loop waits for them.
  std::atomic<bool> written{false};
  auto done = [&](const std::optional<fnd::Error>&) { written = true; };
  switch (data[0] % 3) {
    case 0:
      document->setData(fields, done);
      break;
    case 1:
      document->setData(fields, true, done);
      break;
    default:
      document->updateData(fields, done);
      break;
  }
  dispatch::RunLoop::main().runUntil([&] { return written.load(); });

  std::atomic<bool> read{false};
  document->getDocumentWithSource(
      DEVVireldaSourceDefault,
      [&](std::shared_ptr<DEVDocumentSnapshot> snapshot, const std::optional<fnd::Error>&) {
        if (snapshot) {
          MustEncode(VireldaPigeonParser::toPigeonDocumentSnapshot(*snapshot, 0));
        }
        read = true;
      });
  dispatch::RunLoop::main().runUntil([&] { return read.load(); });

  std::atomic<bool> queried{false};
  virelda->collectionWithPath("c")->getDocumentsWithSource(
      DEVVireldaSourceDefault,
      [&](std::shared_ptr<DEVQuerySnapshot> snapshot, const std::optional<fnd::Error>&) {
        VireldaException exception;
        if (snapshot) {
          auto converted = VireldaPigeonParser::toPigeonQuerySnapshot(*snapshot, 0, &exception);
          if (converted) MustEncode(converted);
        }
        queried = true;
      });
  dispatch::RunLoop::main().runUntil([&] { return queried.load(); });
  return 0;
}
