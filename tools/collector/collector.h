// A loopback stand-in for the measurement service, for development and tests. It answers upload
// POSTs and configuration GETs as the service would (status, caching headers, the measurement
// configuration it was given) and reports every request it receives, decoded with the project's
// own wire messages, as one JSON line.
//
// Kinds of request: "upload" (a POST), "config" (a GET) and "experiments" (the experiments
// client's POST to kExperimentsPath, reported with its decoded request and answered, when not
// scripted, with 200 and the experiments reply it was given, compressed, or an empty one: no
// experiments).
//
// Answers can be scripted per kind of request ("upload", "config", "experiments", or "any"),
// consumed in order:
//   N            the status N with an empty body (429, 500, 503, 304, ...)
//   delay:MS     the normal answer after MS milliseconds (a slow server); the request is
//                reported before the wait
//   drop         the headers promise a body, then the connection closes before any of it
//   reset        the connection closes halfway through the body
//   garbage      status 200 with 4096 bytes that are no message
//   big          status 200 with a 10 MB body
// and standing rules, which are not used up: for uploads,
//   refuse:NAME:N  every upload whose batch carries an event named NAME is answered the status N
//                  with an empty body (a service that always refuses one bundle), before any
//                  scripted answer; N may be "close" (no answer, as "drop"); the report names
//                  the event ("refused_event")
//   alternate:N    every other upload (the 1st, 3rd, 5th ...) is answered the status N (a pool
//                  with one broken back end); the report says "standing": "alternate"
//   random:P:N:S   a share of P percent of the uploads, drawn with the seed S, is answered the
//                  status N (a flaky path); "standing": "random"
//   over:B:N       every upload whose body is over B bytes is answered the status N (a slow
//                  uplink that times a large batch out); N may be "close": the connection closes
//                  before the answer is complete, as "drop" does; "standing": "over"
//   page:N         every upload is answered the status N with an HTML page, as a proxy or a load
//                  balancer in an outage answers; "standing": "page"
// and, for uploads and configuration requests,
//   always:N       every request of its kind is answered the status N, or, with "close", no
//                  answer; "standing": "always"
// and, for every kind,
//   retry-after:S  every 429 and 503 answer of its kind carries "Retry-After: S" (seconds, as a
//                  busy service asks to be left alone); the report says "retry_after"; it
//                  stands for the whole run
// Any standing rule may end: RULE@N stands for the first N requests of its kind the collector
// meets (uploads, or configuration requests), RULE@Tms for the first T milliseconds after start();
// the requests after that are answered as if it had never been given (upload=refuse:bad:503@10,
// upload=page:400@6, config=always:close@2000ms).
// The standing rules apply in the order given, the refusals of an event first; the first that
// applies answers.
// A report names a scripted fault ("fault") or delay ("delay_ms"), whose answer the client may
// never have seen. When a kind's script is used up, uploads answer 204, and configuration requests
// answer 200 with the configuration (304 when If-None-Match names its ETag), or 404 without one.
//
// Thread safety: start() and stop() from one thread; requests are served on the server's own
// threads and lines are written under a mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/value.h"

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace collector {

using Json = nlohmann::ordered_json;

struct Action {
  enum class Kind {
    kStatus,
    kDelay,
    kDrop,
    kReset,
    kGarbage,
    kBig,
    kRefuseEvent,
    kAlternate,
    kRandomShare,
    kOverSize,
    kPage,
    kAlways,
    kRetryAfter
  };
  Kind kind = Kind::kStatus;
  int status = 200;
  int delayMs = 0;
  std::string eventName;   // kRefuseEvent: the event whose uploads are refused.
  int percent = 0;         // kRandomShare: the share of uploads refused.
  uint32_t seed = 0;       // kRandomShare: the seed of the draw.
  int64_t bytes = 0;       // kOverSize: the largest body that passes.
  bool close = false;      // kRefuseEvent, kOverSize, kAlways: the connection is closed instead.
  std::string retryAfter;  // kRetryAfter: the header's value.
  // A standing rule that ends: it stands for the first `forRequests` requests of its kind, or
  // for the first `forMs` milliseconds after start() (0: no end).
  int64_t forRequests = 0;
  int64_t forMs = 0;
  bool standing() const {
    return kind == Kind::kRefuseEvent || kind == Kind::kAlternate || kind == Kind::kRandomShare ||
           kind == Kind::kOverSize || kind == Kind::kPage || kind == Kind::kAlways ||
           kind == Kind::kRetryAfter;
  }
};

// Parses "upload=429,config=304,any=delay:500"; nullopt (with *error) on a bad item.
std::optional<std::map<std::string, std::deque<Action>>> ParseScript(const std::string& text,
                                                                     std::string* error);

// The batch decoded for the report: upload subdomain and bundles with their events, parameters,
// user properties, identifiers and consent fields; "checksum_valid" tells whether a bundle's
// checksum (tag 47) is the MD5 slice of its own encoding. nullopt when the bytes do not decode.
std::optional<Json> DecodeBatch(const fnd::Data& bytes);
// The path the experiments client posts to.
inline constexpr const char* kExperimentsPath = "/sdk-exp";

// An experiment request for the report: "app_property" (platform, language, bundle_id,
// is_from_app_store, sdk_version) and, when the request carries any, "client_properties"
// (one object per SDK: sdk_name, diversion_id, sdk_version, app_id and custom_properties when
// there are any). nullopt when it does not decode.
std::optional<Json> DescribeExperimentRequest(const fnd::Data& bytes);
// A measurement configuration's app ID and version for the report; nullopt when it does not
// decode.
std::optional<Json> DescribeConfig(const fnd::Data& bytes);

struct Options {
  int port = 0;                          // 0: any free port.
  std::optional<fnd::Data> config;       // The configuration served.
  std::optional<fnd::Data> experiments;  // The experiments reply served (compressed on the way).
  std::map<std::string, std::deque<Action>> script;     // Scripted answers by kind.
  std::function<void(const std::string& line)> output;  // One JSON line per request.
};

class Collector {
 public:
  explicit Collector(Options options);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own; false when the port cannot be bound.
  bool start();
  // Stops serving and waits for the thread.
  void stop();
  int port() const { return port_; }

 private:
  std::optional<Action> nextAction(const std::string& kind);
  // Whether the standing `rule` still stands for the `request`th request of its kind.
  bool stands(const Action& rule, int64_t request) const;
  // Counts an upload met by the standing rules; its number (from 1).
  int64_t countUpload();
  // The standing refusal that applies to a decoded batch, the `upload`th upload, if any.
  std::optional<Action> refusalFor(const Json& batch, int64_t upload) const;
  // The standing rule of the other kinds that answers the `upload`th upload, of `bytes`, if any.
  std::optional<Action> standingAnswerFor(size_t bytes, int64_t upload);
  // The standing rule that answers the next configuration request, if any.
  std::optional<Action> standingConfigAnswer();
  void emit(const Json& line);
  // Adds the Retry-After header a busy answer of `kind` carries, if one was given.
  void addRetryAfter(const std::string& kind, httplib::Response& response, Json& line) const;

  Options options_;
  std::vector<Action> refusals_;  // The standing "refuse:" rules, constant after construction.
  std::vector<Action> standing_;  // The other standing upload rules, constant after construction.
  std::vector<Action> configStanding_;  // The standing configuration rules, constant likewise.
  std::map<std::string, std::string> retryAfter_;  // By kind ("any" too), constant likewise.
  std::chrono::steady_clock::time_point started_;  // Set by start().

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string etag_;

  mutable std::mutex mu_;
  int64_t requests_ = 0;  // Guarded by mu_.
  int64_t uploads_ = 0;   // Uploads met by the standing rules; guarded by mu_.
  int64_t configs_ = 0;   // Configuration requests met by the standing rules; guarded by mu_.
  std::vector<std::mt19937> draws_;  // One per standing rule (the seeded shares); guarded by mu_.
};

}  // namespace collector
