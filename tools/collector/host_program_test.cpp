// The real program against a collector that serves event-editing programs: what a program does to
// the events the app logs, and what a program that cannot be decoded or loaded costs. The
// configuration is fetched on the first switch away from the application; the tests wait for the
// engine to say it loaded (or refused) the program before they log anything.

#include <algorithm>
#include <set>

#include "analytics/audiences/audiences_test_support.h"
#include "analytics/proto/message_base.h"
#include "tools/collector/host_program_test_support.h"
#include "tools/collector/host_road_test_support.h"

namespace {

using HostProgramTest = HostRoadTest;

// The configuration for this app with `settings`, one audience (7, on "level_up") and, when not
// empty, `program` (the bytes of one Program message) in its programs list. The program is added
// on the wire, so that the bytes are what a server sends whatever the encoder here would take.
fnd::Data ConfigWithProgram(const fnd::Data& program,
                            std::vector<std::pair<std::string, std::string>> settings = {}) {
  auto config = rc_test::Config(kAppID, std::move(settings));
  ZIVAudienceSetMessagesOfField(config.get(), APMPBMeasurementConfig::kAudiences,
                                std::vector<std::shared_ptr<APMPBAudience>>{audience_test::Audience(
                                    7, {audience_test::EventFilter(1, "level_up")})});
  fnd::Data bytes = *config->protoBuffer();
  const fnd::Data field = WithTag(0x4a, program);  // programs, tag 9.
  bytes.insert(bytes.end(), field.begin(), field.end());
  return bytes;
}

// A Program whose one statement nests `depth` program-tree entries: statements down to an entity
// of a type that no runtime knows, so that it decodes (when not too deep) but never loads.
fnd::Data DeepProgramBytes(int depth) {
  fnd::Data entity = {0x08, 0x63};  // Type 99.
  for (int level = 1; level < depth; ++level) {
    fnd::Data outer = {0x08, 0x04};  // A statement,
    const fnd::Data child = WithTag(0x12, entity);
    outer.insert(outer.end(), child.begin(), child.end());
    const fnd::Data code = WithTag(0x1a, fnd::Data{'0'});  // its code,
    outer.insert(outer.end(), code.begin(), code.end());
    entity = std::move(outer);
  }
  return WithTag(0x0a, entity);  // entities, tag 1.
}

bool IsConfig(const Json& line) { return line["request"] == "config"; }

// A server program that gives every event 200 parameters more than it may hold: the events are
// stored and uploaded as the event's constructor trims them, as it would the same parameters from
// the app: at most 100 public parameters and the error 5 that says some were dropped. No edit
// failed.
TEST_F(HostProgramTest, AProgramThatAddsTwoHundredParametersIsTrimmedAsTheAppWouldBe) {
  const std::string program =
      "(Var \"reg\") (Assign \"reg\" (@require \"internal.registerCallback\")) "
      "(@reg 0 (Fn \"ed\" (CreateArray \"e\") "
      "(Var \"i\") (Assign \"i\" 0) (While (LessThan (Get \"i\") 200) "
      "(Assign \"i\" (Add (Get \"i\") 1)) false (Quote "
      "(Apply (Get \"e\") \"setParamValue\" (CreateArray (Add \"p\" (Get \"i\")) 1)))) "
      "(Return 0)) (CreateObject \"type\" \"edit\"))";
  StartCollector("", ConfigWithProgram(ProgramBytes(program)));
  auto host = Launch();
  ASSERT_TRUE(DriveUntil(*host, IsConfig)) << host->Log();
  ASSERT_TRUE(WaitForLog(*host, "Loading Event Modification and Creation programs")) << host->Log();
  LogEvents(*host, {"kept_one", "kept_two"});
  const size_t before = LineCount();
  ASSERT_TRUE(DriveUntil(*host, [](const Json& line) {
    if (!IsUpload(line)) return false;
    const std::vector<std::string> names = AppEvents(line);
    return std::find(names.begin(), names.end(), "kept_two") != names.end();
  })) << host->Log();
  ASSERT_EQ(host->Quit(), 0);
  EXPECT_EQ(host->Log().find("Event editing failed. Event name"), std::string::npos);

  std::multiset<std::string> delivered;
  const std::vector<Json> lines = Lines();
  for (size_t i = before; i < lines.size(); ++i) {
    if (!IsUpload(lines[i])) continue;
    for (const Json& bundle : lines[i]["batch"]["bundles"]) {
      for (const Json& event : bundle["events"]) {
        const std::string name = event["name"];
        if (name != "kept_one" && name != "kept_two") continue;
        delivered.insert(name);
        const Json& params = event["params"];
        size_t publicCount = 0;
        for (const auto& [key, value] : params.items()) publicCount += key[0] != '_';
        EXPECT_EQ(publicCount, 100u) << params.dump();
        EXPECT_EQ(params.value("_err", 0), 5) << params.dump();
      }
    }
  }
  EXPECT_EQ(delivered, (std::multiset<std::string>{"kept_one", "kept_two"}));
}

// Served programs that act on one event only and leave every other as it was (the engine's own
// among them): one renames it, one fails on it. A program that changes nothing is no failure, so
// only the failure logs "Event editing failed", once; the event it failed on is stored and
// uploaded as the app logged it, the renamed one under its new name, and the others unchanged.
TEST_F(HostProgramTest, AProgramThatLeavesMostEventsUnchangedFailsOnlyWhereItFails) {
  struct Case {
    const char* name;
    const char* onTheEvent;  // What the edit callback does to "rename_me".
    bool fails;
    const char* plain;  // An event it leaves alone, named apart from the other case's uploads.
  };
  for (const Case& c :
       {Case{"renames it", "\"setEventName\" (CreateArray \"renamed\")", false, "plain_a"},
        Case{"fails on it", "\"noSuchMethod\" (CreateArray)", true, "plain_b"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(hostHome_);
    fs::create_directories(hostHome_);
    const std::string program =
        "(Var \"reg\") (Assign \"reg\" (@require \"internal.registerCallback\")) "
        "(@reg 0 (Fn \"ed\" (CreateArray \"e\") "
        "(If (IdentityEquals (Apply (Get \"e\") \"getEventName\" (CreateArray)) \"rename_me\") "
        "(Quote (Apply (Get \"e\") " +
        std::string(c.onTheEvent) +
        "))) "
        "(Return 0)) (CreateObject \"type\" \"edit\"))";
    StartCollector("", ConfigWithProgram(ProgramBytes(program)));
    auto host = Launch();
    ASSERT_TRUE(DriveUntil(*host, IsConfig)) << host->Log();
    ASSERT_TRUE(WaitForLog(*host, "Loading Event Modification and Creation programs"))
        << host->Log();
    LogEvents(*host, {"rename_me", c.plain});
    const size_t before = LineCount();
    const std::string plain = c.plain;
    ASSERT_TRUE(DriveUntil(*host, [&plain](const Json& line) {
      if (!IsUpload(line)) return false;
      const std::vector<std::string> names = AppEvents(line);
      return std::find(names.begin(), names.end(), plain) != names.end();
    })) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    const std::string log = host->Log();
    size_t failures = 0;
    for (size_t at = log.find("Event editing failed"); at != std::string::npos;
         at = log.find("Event editing failed", at + 1)) {
      ++failures;
    }
    EXPECT_EQ(failures, c.fails ? 1u : 0u) << log;

    std::multiset<std::string> delivered;
    const std::vector<Json> lines = Lines();
    for (size_t i = before; i < lines.size(); ++i) {
      if (!IsUpload(lines[i])) continue;
      for (const std::string& name : AppEvents(lines[i])) delivered.insert(name);
    }
    EXPECT_EQ(delivered.count("renamed"), c.fails ? 0u : 1u);
    EXPECT_EQ(delivered.count("rename_me"), c.fails ? 1u : 0u);
    EXPECT_EQ(delivered.count(plain), 1u);
  }
}

// Outside text that reaches the log, from a served program (its lines) and from the app (a name
// the checks refuse, a parameter's value), is written to standard error with its control
// characters escaped as the program's own messages escape them: nothing it holds can retitle the
// terminal, clear it, ring its bell or start a line of its own.
TEST_F(HostProgramTest, OutsideTextReachesTheLogWithItsControlCharactersEscaped) {
  const std::string line = "qm_mark\x1b]0;owned\x07\x01\x01\nforged\x1b[2J";
  const std::string program =
      "(Var \"l\") (Assign \"l\" (@require \"internal.logger\")) "
      "(Apply (Get \"l\") \"log\" (CreateArray \"" +
      line +
      "\")) "
      "(Var \"reg\") (Assign \"reg\" (@require \"internal.registerCallback\")) "
      "(@reg 0 (Fn \"ed\" (CreateArray \"e\") "
      "(Apply (Get \"l\") \"log\" (CreateArray 4 \"" +
      line +
      "\")) "
      "(Return 0)) (CreateObject \"type\" \"edit\"))";
  StartCollector("", ConfigWithProgram(ProgramBytes(program)));
  auto host = Launch();
  ASSERT_TRUE(DriveUntil(*host, IsConfig)) << host->Log();
  ASSERT_TRUE(WaitForLog(*host, "Loading Event Modification and Creation programs")) << host->Log();
  host->Send(LogEvent("qm_bad\x1b[2J\x01name"));
  host->Send(LogEvent("qm_value", {{"p", "v\x1b[31m\x01\r"}}));
  ASSERT_TRUE(LogAndStore(*host, "qm_after")) << host->Log();
  ASSERT_EQ(host->Quit(), 0);
  const std::string log = host->Log();

  const std::string escaped = "qm_mark\\e]0;owned\\x07\\x01\\x01\\nforged\\e[2J";
  EXPECT_NE(log.find(escaped), std::string::npos) << log;
  EXPECT_NE(log.find("qm_bad\\e[2J\\x01name"), std::string::npos) << log;
  EXPECT_NE(log.find("v\\e[31m\\x01\\r"), std::string::npos) << log;
  // No byte of the log but its line breaks is one a terminal acts on.
  size_t controls = 0;
  std::string first;
  for (size_t i = 0; i < log.size(); ++i) {
    const auto byte = static_cast<unsigned char>(log[i]);
    const bool c1 = byte == 0xc2 && i + 1 < log.size() &&
                    static_cast<unsigned char>(log[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(log[i + 1]) < 0xa0;
    if ((byte < 0x20 && byte != '\n') || byte == 0x7f || c1) {
      if (controls++ == 0) first = log.substr(i < 40 ? 0 : i - 40, 80);
    }
  }
  EXPECT_EQ(controls, 0u) << "first near: " << testing::PrintToString(first);
  // And no line the program wrote begins a line of its own.
  EXPECT_EQ(log.find("\nforged"), std::string::npos);
}

// A configuration whose program is deeper than the other messages may nest: 150 levels that
// decode but do not load, and 250 levels that cannot be decoded. Either costs the event editing
// only (the engine says so); the settings and the audiences of the configuration apply, and the
// events the app logs are stored and uploaded unedited.
TEST_F(HostProgramTest, ADeepProgramCostsOnlyTheEventEditing) {
  for (int depth : {150, 250}) {
    SCOPED_TRACE(depth);
    fs::remove_all(hostHome_);
    fs::create_directories(hostHome_);
    StartCollector("", ConfigWithProgram(DeepProgramBytes(depth)));
    auto host = Launch();
    ASSERT_TRUE(DriveUntil(*host, IsConfig)) << host->Log();
    ASSERT_TRUE(WaitForLog(*host, "Failed to initiate event editing instance")) << host->Log();
    ASSERT_TRUE(LogAndStore(*host, "level_up")) << host->Log();
    ASSERT_EQ(host->Quit(), 0);
    const std::string log = host->Log();
    EXPECT_EQ(log.find("Configuration data is invalid"), std::string::npos) << log;
    EXPECT_EQ(log.find("Transaction failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("Loading Event Modification and Creation programs"), std::string::npos);

    const std::string db = Database();
    // The configuration is stored (in the transaction that applied it) and so are its audiences.
    auto stored = Query(db, "SELECT remote_config_data IS NOT NULL FROM app_metadata");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][0], "1");
    EXPECT_EQ(Query(db, "SELECT audience_id, filter_id, event_name FROM event_filters"),
              (std::vector<std::vector<std::string>>{{"7", "1", "level_up"}}));
    // Its caching headers are kept only for a configuration that applied.
    EXPECT_TRUE(PersistedWith("/rivado/measurement/config_etag").has_value());
    // The app's event was stored as it was logged.
    EXPECT_NE(log.find("Event logged. Event name, event params: level_up"), std::string::npos);
  }
}

}  // namespace
