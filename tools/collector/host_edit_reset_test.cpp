// Where a rule meets a fallback, through the real program and the loopback collector: an edit of a
// served program that the write normalises, and a reset that cannot delete every file of a
// database that has not opened.

#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/collector/host_program_test_support.h"
#include "tools/collector/host_reset_test_support.h"
#include "tools/collector/host_road_test_support.h"

namespace {

using HostEditResetTest = HostRoadTest;

// The configuration for this app whose programs list holds `program` (the bytes of one Program
// message), added on the wire.
fnd::Data ConfigWithProgram(const fnd::Data& program) {
  fnd::Data bytes = *rc_test::Config(kAppID)->protoBuffer();
  const fnd::Data field = WithTag(0x4a, program);  // programs, tag 9.
  bytes.insert(bytes.end(), field.begin(), field.end());
  return bytes;
}

// The parameters of every uploaded app event named `name` in `lines`.
std::vector<Json> UploadedParams(const std::vector<Json>& lines, const std::string& name) {
  std::vector<Json> found;
  for (const Json& line : lines) {
    if (line["request"] != "upload") continue;
    for (const Json& bundle : line["batch"]["bundles"]) {
      for (const Json& event : bundle["events"]) {
        if (event["name"] == name) found.push_back(event["params"]);
      }
    }
  }
  return found;
}

// A served program removes the e-mail of every event, then gives "qm_pii" a parameter name the
// event may not hold and renames "qm_rename" to a name no event may have. The first is uploaded as
// the event's constructor normalises it (the refused key dropped and marked with "_err" 3), the
// second under its logged name with the edited parameters (a failed edit is logged once); neither
// ever carries the e-mail.
TEST_F(HostEditResetTest, AnEditIsUploadedAsNormalisedAndTheRemovedEmailNeverLeaves) {
  const std::string isNamed = "(IdentityEquals (Apply (Get \"e\") \"getEventName\" (CreateArray)) ";
  const std::string program =
      "(Var \"reg\") (Assign \"reg\" (@require \"internal.registerCallback\")) "
      "(@reg 0 (Fn \"ed\" (CreateArray \"e\") "
      "(Apply (Get \"e\") \"setParamValue\" (CreateArray \"email\" (Null))) "
      "(If " +
      isNamed +
      "\"qm_pii\") (Quote (Apply (Get \"e\") \"setParamValue\" (CreateArray \"bad key\" 1)))) "
      "(If " +
      isNamed +
      "\"qm_rename\") (Quote (Apply (Get \"e\") \"setEventName\" (CreateArray \"bad name\")))) "
      "(Return 0)) (CreateObject \"type\" \"edit\"))";
  StartCollector("", ConfigWithProgram(ProgramBytes(program)));
  auto host = Launch();
  ASSERT_TRUE(DriveUntil(*host, [](const Json& line) { return line["request"] == "config"; }))
      << host->Log();
  ASSERT_TRUE(WaitForLog(*host, "Loading Event Modification and Creation programs")) << host->Log();
  const size_t before = LineCount();
  host->Send(LogEvent("qm_pii", {{"email", "someone@example.com"}, {"n", 1}}));
  host->Send(LogEvent("qm_rename", {{"email", "someone@example.com"}, {"n", 2}}));
  ASSERT_TRUE(DriveUntil(*host, [](const Json& line) {
    if (!IsUpload(line)) return false;
    const std::vector<std::string> names = AppEvents(line);
    return std::find(names.begin(), names.end(), "qm_rename") != names.end();
  })) << host->Log();
  ASSERT_EQ(host->Quit(), 0);
  const std::string log = host->Log();

  const std::vector<Json> all = Lines();
  const std::vector<Json> lines(all.begin() + static_cast<ptrdiff_t>(before), all.end());
  const std::vector<Json> pii = UploadedParams(lines, "qm_pii");
  ASSERT_EQ(pii.size(), 1u) << log;
  EXPECT_FALSE(pii[0].contains("email")) << pii[0].dump();
  EXPECT_FALSE(pii[0].contains("bad key")) << pii[0].dump();
  EXPECT_EQ(pii[0].value("n", 0), 1) << pii[0].dump();
  EXPECT_EQ(pii[0].value("_err", 0), 3) << pii[0].dump();
  EXPECT_EQ(pii[0].value("_ev", ""), "bad key") << pii[0].dump();

  const std::vector<Json> renamed = UploadedParams(lines, "qm_rename");
  ASSERT_EQ(renamed.size(), 1u) << log;
  EXPECT_FALSE(renamed[0].contains("email")) << renamed[0].dump();
  EXPECT_EQ(renamed[0].value("n", 0), 2) << renamed[0].dump();
  EXPECT_TRUE(UploadedParams(lines, "bad name").empty());

  size_t failures = 0;
  for (size_t at = log.find("Event editing failed"); at != std::string::npos;
       at = log.find("Event editing failed", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 1u) << log;
  EXPECT_EQ(log.find("someone@example.com\n"), std::string::npos);
}

// An edit that removes the e-mail and sets a text far over the value limit passes the checks the
// app's own event passes: the text is dropped and marked exactly as the app's own over-long text
// is ("_err" 4, "_ev" its name, "_el" its length), and neither the e-mail nor the text goes up.
TEST_F(HostEditResetTest, AnEditsOverLongTextIsDroppedAndMarkedAsTheAppsOwn) {
  const std::string program =
      "(Var \"reg\") (Assign \"reg\" (@require \"internal.registerCallback\")) "
      "(@reg 0 (Fn \"ed\" (CreateArray \"e\") "
      "(Apply (Get \"e\") \"setParamValue\" (CreateArray \"email\" (Null))) "
      "(If (IdentityEquals (Apply (Get \"e\") \"getEventName\" (CreateArray)) \"qm_edited\") "
      "(Quote (Apply (Get \"e\") \"setParamValue\" (CreateArray \"note\" \"" +
      std::string(5000, 'x') +
      "\")))) "
      "(Return 0)) (CreateObject \"type\" \"edit\"))";
  StartCollector("", ConfigWithProgram(ProgramBytes(program)));
  auto host = Launch();
  ASSERT_TRUE(DriveUntil(*host, [](const Json& line) { return line["request"] == "config"; }))
      << host->Log();
  ASSERT_TRUE(WaitForLog(*host, "Loading Event Modification and Creation programs")) << host->Log();
  const size_t before = LineCount();
  host->Send(LogEvent("qm_edited", {{"email", "someone@example.com"}, {"n", 1}}));
  host->Send(LogEvent("qm_app", {{"note", std::string(5000, 'x')}, {"n", 1}}));
  ASSERT_TRUE(DriveUntil(*host, [](const Json& line) {
    if (!IsUpload(line)) return false;
    const std::vector<std::string> names = AppEvents(line);
    return std::find(names.begin(), names.end(), "qm_app") != names.end();
  })) << host->Log();
  ASSERT_EQ(host->Quit(), 0);

  const std::vector<Json> all = Lines();
  const std::vector<Json> lines(all.begin() + static_cast<ptrdiff_t>(before), all.end());
  const std::vector<Json> edited = UploadedParams(lines, "qm_edited");
  const std::vector<Json> app = UploadedParams(lines, "qm_app");
  ASSERT_EQ(edited.size(), 1u) << host->Log();
  ASSERT_EQ(app.size(), 1u) << host->Log();
  for (const Json& params : {edited[0], app[0]}) {
    EXPECT_FALSE(params.contains("email")) << params.dump();
    EXPECT_FALSE(params.contains("note")) << params.dump();
    EXPECT_EQ(params.value("n", 0), 1) << params.dump();
    EXPECT_EQ(params.value("_err", 0), 4) << params.dump();
    EXPECT_EQ(params.value("_ev", ""), "note") << params.dump();
    EXPECT_EQ(params.value("_el", 0), 5000) << params.dump();
  }
}

// The file's inode and size, to see that it is the same file with the same bytes.
std::pair<ino_t, off_t> Identity(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {0, -1};
  return {st.st_ino, st.st_size};
}

// Another process holds the database in a write transaction from launch, so that it cannot open,
// and one file beside it cannot be deleted (immutable): its rollback journal, or a shared-memory
// file a WAL reader left. A reset then fails and deletes nothing: the database file is the same
// file with the same bytes, its side files stay, and the old app instance ID stays in use. Then:
// - the journal: once it can go and the transaction has ended, the next attempt to open the
//   database finishes the reset; nothing logged before it reaches the collector, and what is
//   logged after it goes under a new ID without the old user's ID;
// - the shared-memory file stays: the transaction ends, the next attempt to open the database
//   retries the reset in vain, and the database opens with its old data in use: every event, of
//   the earlier run, waiting or new, goes out under the old ID with the old user's ID.
TEST_F(HostEditResetTest, AResetThatCannotDeleteASideFileDeletesNothing) {
  constexpr int kEvents = 3;
  for (const char* suffix : {"-journal", "-shm"}) {
    SCOPED_TRACE(suffix);
    const bool journal = std::string(suffix) == "-journal";
    fs::remove_all(hostHome_);
    fs::create_directories(hostHome_);
    std::string oldID;
    {
      const RefusingPort refusing;  // Nothing leaves during the earlier run.
      auto earlier = Launch(refusing.url());
      earlier->Send(Analytics("setUserId", Json::array({"user-before"})));
      ASSERT_TRUE(LogAndStore(*earlier, "before_launch")) << earlier->Log();
      oldID = AskAppInstanceID(*earlier);
      ASSERT_EQ(earlier->Quit(), 0);
    }
    ASSERT_EQ(oldID.size(), 32u);
    const std::string db = Database();
    ASSERT_FALSE(db.empty());
    const auto fileBefore = Identity(db);

    ExclusiveHolder holder(db, /*write=*/true);
    ASSERT_TRUE(holder.held());
    ASSERT_TRUE(fs::exists(db + "-journal"));
    if (!journal) std::ofstream(db + suffix) << "shared memory a WAL reader left";
    ImmutableFile stuck(db + suffix);
    if (!stuck.made()) GTEST_SKIP() << "no immutable files here (needs root and ext4 or alike)";

    const size_t firstLine = LineCount();
    StartCollector("", Config(kAppID));
    auto host = Launch();
    for (int i = 0; i < kEvents; ++i) host->Send(LogEvent("before_reset", {{"n", i}}));
    ASSERT_TRUE(WaitForReplies(*host, kEvents)) << host->Log();
    ASSERT_TRUE(WaitForLog(*host, "Database could not be opened for now")) << host->Log();

    host->Send(Analytics("resetAnalyticsData", nullptr));
    ASSERT_TRUE(WaitForResetOutcome(*host)) << host->Log();
    EXPECT_NE(host->Log().find("Failed to delete old database file"), std::string::npos)
        << host->Log();
    EXPECT_NE(host->Log().find("Failed to reset Analytics data"), std::string::npos) << host->Log();
    EXPECT_EQ(AskAppInstanceID(*host), oldID);
    // Nothing was deleted, moved or left aside.
    EXPECT_EQ(Identity(db), fileBefore);
    EXPECT_TRUE(fs::exists(db + "-journal"));
    EXPECT_TRUE(fs::exists(db + suffix));
    EXPECT_FALSE(fs::exists(db + ".deleting"));

    if (journal) stuck.Restore();
    holder.Release();
    ASSERT_TRUE(WaitForLog(*host, "Analytics collection enabled", "Failed to reset Analytics data"))
        << host->Log();
    const std::string idAfter = AskAppInstanceID(*host);
    EXPECT_EQ(idAfter.size(), 32u);
    EXPECT_EQ(idAfter == oldID, !journal);
    for (int i = 0; i < kEvents; ++i) host->Send(LogEvent("after_reset", {{"n", i}}));
    ASSERT_TRUE(DriveUntil(*host, [](const Json& line) {
      if (!IsUpload(line) || line["status"] != 204) return false;
      for (const SentEvent& event : SentEvents({line})) {
        if (event.name == "after_reset") return true;
      }
      return false;
    })) << host->Log();
    ASSERT_TRUE(WaitForDelivery(*host)) << host->Log();
    EXPECT_EQ(host->Quit(), 0);
    stuck.Restore();

    const std::string log = host->Log();
    const std::vector<Json> all = Lines();
    std::multiset<std::string> names;
    for (const SentEvent& event : SentEvents(
             std::vector<Json>(all.begin() + static_cast<ptrdiff_t>(firstLine), all.end()))) {
      names.insert(event.name);
      EXPECT_EQ(event.appInstanceID, idAfter) << event.name;
      EXPECT_EQ(event.userID, journal ? "" : "user-before") << event.name;
    }
    const size_t kept = journal ? 0 : 1;
    EXPECT_EQ(names.count("before_launch"), kept) << log;
    EXPECT_EQ(names.count("before_reset"), kept * kEvents) << log;
    EXPECT_EQ(names.count("after_reset"), static_cast<size_t>(kEvents)) << log;
  }
}

}  // namespace
