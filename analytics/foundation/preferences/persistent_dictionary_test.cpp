/*
 * Tests ZIVPersistentDictionary against the fixture's test clock. Each test opens a dictionary by
 * file name and makes changes, then moves the clock with Advance so that writes armed on the
 * dictionary's serial queue come due and finish before the checks. What reached disk is read back
 * with the platform property-list reader, while writeCount() and hasPendingWrite() count the
 * writes. Coded lines are looked up in the fixture's shared console. Failures are caused by
 * putting a folder where the file belongs, or a file where the engine folder belongs.
 */
#include "analytics/foundation/preferences/persistent_dictionary.h"

#include <gtest/gtest.h>

#include "analytics/foundation/preferences/file_locations.h"
#include "analytics/foundation/test_support.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"

namespace {

class PersistentDictionaryTest : public ZIVFoundationTest {
 protected:
  // Every dictionary here shares clock_, so a delayed write runs only when a test moves that
  // clock, never with real time.
  std::shared_ptr<ZIVPersistentDictionary> Open(const std::string& name = "test_config") {
    return ZIVPersistentDictionary::create(name, clock_);
  }
  // Moves time on and runs the writes that came due.
  void Advance(const ZIVPersistentDictionary& dictionary, double seconds) {
    clock_->advance(seconds);
    // The empty block queues behind whatever is already on the serial queue, so when sync returns,
    // every write that came due during the advance has finished.
    dictionary.queue()->sync([] {});
  }
  static std::optional<fnd::Value> ReadFile(const ZIVPersistentDictionary& dictionary) {
    return fnd::PropertyList::ReadFile(dictionary.path());
  }
};

TEST_F(PersistentDictionaryTest, LivesInTheEngineFolder) {
  // An empty name gives no dictionary, as create() promises.
  EXPECT_EQ(ZIVPersistentDictionary::create("", clock_), nullptr);
  auto dictionary = Open("com.rivado.config");
  ASSERT_NE(dictionary, nullptr);
  EXPECT_EQ(dictionary->path(), fnd::JoinPath(fnd::ApplicationSupportDirectory(),
                                              "Rivado/Measurement/com.rivado.config.plist"));
  // create() made the folder; the test never creates it.
  EXPECT_TRUE(fnd::IsDirectory(fnd::DirectoryName(dictionary->path())));
  // A name that already ends in .plist gets no second suffix, while com.rivado.config above gained
  // one.
  EXPECT_EQ(Open("n.plist")->path(),
            fnd::JoinPath(fnd::ApplicationSupportDirectory(), "Rivado/Measurement/n.plist"));
}

TEST_F(PersistentDictionaryTest, ChangesWithinASecondAreWrittenOnceASecondAfterTheFirst) {
  auto dictionary = Open();
  // Changes land at 0, 0.09, ... 0.81 s and the clock ends at 0.9 s. Only the first change arms a
  // write, due at 1.0 s, and the other nine ride along.
  for (int i = 0; i < 10; ++i) {
    dictionary->setInteger(i, "key" + std::to_string(i));
    Advance(*dictionary, 0.09);
  }
  EXPECT_TRUE(dictionary->hasPendingWrite());
  EXPECT_EQ(dictionary->writeCount(), 0u);
  EXPECT_FALSE(fnd::FileExists(dictionary->path()));
  Advance(*dictionary, 0.1);  // 1 s after the first change.
  EXPECT_EQ(dictionary->writeCount(), 1u);
  EXPECT_FALSE(dictionary->hasPendingWrite());
  auto file = ReadFile(*dictionary);
  ASSERT_TRUE(file && file->isDictionary());
  EXPECT_EQ(file->dictionary()->size(), 10u);
  EXPECT_EQ(file->dictionary()->get("key9").asInt(), 9);
  // Nothing changed after the write, so ten more seconds bring no further write; a write is armed
  // only by a change.
  Advance(*dictionary, 10);
  EXPECT_EQ(dictionary->writeCount(), 1u);
}

TEST_F(PersistentDictionaryTest, NoChangeMeansNoWrite) {
  auto dictionary = Open();
  dictionary->setObject(fnd::Value("v"), "k");
  Advance(*dictionary, 1);
  ASSERT_EQ(dictionary->writeCount(), 1u);

  // None of these three calls changes the contents: an equal value, removing an absent key, and
  // setting null on that absent key. So no write is armed.
  dictionary->setObject(fnd::Value("v"), "k");  // Equal value.
  dictionary->removeObjectForKey("absent");
  dictionary->setObject(fnd::Value(), "absent");
  EXPECT_FALSE(dictionary->hasPendingWrite());
  Advance(*dictionary, 5);
  EXPECT_EQ(dictionary->writeCount(), 1u);

  // A value of another kind is a change even when it compares alike as a number.
  dictionary->setInteger(1, "n");
  Advance(*dictionary, 1);
  // true replaces the integer 1 as a value of another kind. Counting: "k" was write 1, the integer
  // was write 2, and this bool is write 3.
  dictionary->setBool(true, "n");
  EXPECT_TRUE(dictionary->hasPendingWrite());
  Advance(*dictionary, 1);
  EXPECT_EQ(dictionary->writeCount(), 3u);

  dictionary->clearAllData();
  Advance(*dictionary, 1);
  // The second clearAllData finds nothing to remove, so the count stays at the 4 reached by the
  // first one.
  dictionary->clearAllData();  // Already empty.
  Advance(*dictionary, 1);
  EXPECT_EQ(dictionary->writeCount(), 4u);
  EXPECT_EQ(ReadFile(*dictionary), fnd::Value(fnd::Dictionary()));
}

TEST_F(PersistentDictionaryTest, ValuesSurviveReopeningAndPendingChangesAreWrittenOnDestruction) {
  {
    auto dictionary = Open();
    dictionary->setObject(fnd::Value(fnd::Data{1, 2, 3}), "data");
    dictionary->setObject(fnd::Value(fnd::Date{1700000000}), "date");
    dictionary->setObject(fnd::Value(fnd::Dictionary{{"a", fnd::Array{fnd::Value(1.5)}}}), "dict");
    EXPECT_TRUE(dictionary->hasPendingWrite());
  }
  auto reopened = Open();
  EXPECT_EQ(reopened->objectForKey("data"), fnd::Value(fnd::Data{1, 2, 3}));
  EXPECT_EQ(reopened->objectForKey("date"), fnd::Value(fnd::Date{1700000000}));
  EXPECT_EQ(reopened->dictionaryForKey("dict"),
            (fnd::Dictionary{{"a", fnd::Array{fnd::Value(1.5)}}}));
  // Typed reads give nullopt or zero for a kind that does not match: data is not a string, and a
  // dictionary is not a number.
  EXPECT_EQ(reopened->stringForKey("data"), std::nullopt);
  EXPECT_EQ(reopened->integerForKey("dict"), 0);
}

TEST_F(PersistentDictionaryTest, SynchronizeWritesAPendingChangeAtOnce) {
  auto dictionary = Open();
  // With nothing pending, synchronize() writes nothing.
  dictionary->synchronize();
  EXPECT_EQ(dictionary->writeCount(), 0u) << "nothing to write";
  dictionary->setDouble(2.5, "d");
  // The write happens at once, and the write armed by setDouble is still queued for one second
  // later.
  dictionary->synchronize();
  EXPECT_EQ(dictionary->writeCount(), 1u);
  EXPECT_EQ(ReadFile(*dictionary)->dictionary()->get("d"), fnd::Value(2.5));
  Advance(*dictionary, 2);
  EXPECT_EQ(dictionary->writeCount(), 1u) << "the armed write finds nothing left";
}

TEST_F(PersistentDictionaryTest, BadKeysAndValuesAreLoggedAndChangeNothing) {
  auto dictionary = Open();
  EXPECT_EQ(dictionary->objectForKey(""), std::nullopt);
  EXPECT_FALSE(dictionary->setObject(fnd::Value(1), ""));
  // A typed integer vector and a dictionary with an integer key are both refused, which gives the
  // two 43003 lines counted below.
  EXPECT_FALSE(dictionary->setObject(fnd::Value(std::vector<int32_t>{1}), "typed"));
  EXPECT_FALSE(dictionary->setObject(fnd::Value(fnd::Dictionary{{1, 2}}), "intKey"));
  EXPECT_FALSE(dictionary->hasPendingWrite());

  auto get = sharedConsole_.linesWithCode(43001);
  auto set = sharedConsole_.linesWithCode(43002);
  auto value = sharedConsole_.linesWithCode(43003);
  ASSERT_EQ(get.size(), 1u);
  ASSERT_EQ(set.size(), 1u);
  ASSERT_EQ(value.size(), 2u);
  EXPECT_EQ(get[0].message, "Cannot get object for invalid config key.");
  EXPECT_EQ(set[0].message, "Cannot set object for invalid config key.");
  // rfind at position 0 only checks that the message starts with this text, because the value's
  // description follows it.
  EXPECT_EQ(value[0].message.rfind("Cannot set invalid object to config. Must be a string, "
                                   "number, array, dictionary, date, or data. Value ",
                                   0),
            0u);
  EXPECT_EQ(get[0].level, kZIVConsoleLevelWarning);
  EXPECT_EQ(get[0].category, "DuvUdiredururo");
}

TEST_F(PersistentDictionaryTest, ACorruptOrWronglyTypedFileReadsEmptyAndTheNextWriteRepairsIt) {
  const std::string path = ZIVFilePathForPersistentDictionaryName("test_config");
  ASSERT_TRUE(fnd::CreateDirectories(fnd::DirectoryName(path)));
  const std::string contents[] = {
      "garbage \x01\x02\x03",
      "",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>",
      "bplist00",
  };
  // The inputs are non-plist bytes, an empty file, a plist whose root is a string, and the start
  // of a binary property list with nothing after it. Each one must open as empty.
  for (const std::string& bytes : contents) {
    ASSERT_TRUE(fnd::WriteFileAtomically(path, bytes));
    // Clearing the console makes the count of 43005 lines below apply to this open alone.
    sharedConsole_.clear();
    auto dictionary = Open();
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(dictionary->objectForKey("k"), std::nullopt);
    auto lines = sharedConsole_.linesWithCode(43005);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message.rfind("Cannot read config plist file; starting with empty "
                                     "configs. Error ",
                                     0),
              0u);
    dictionary->setObject(fnd::Value("repaired"), "k");
    // The write one second later replaces the unreadable file with a real dictionary.
    Advance(*dictionary, 1);
    auto file = fnd::PropertyList::ReadFile(path);
    ASSERT_TRUE(file && file->isDictionary());
    EXPECT_EQ(file->dictionary()->get("k"), fnd::Value("repaired"));
  }
}

// A write that fails is tried again on its own, with nothing changed and nobody asking: after 1,
// 2, 4 and 8 seconds, then every 8 seconds. The first try after the obstacle is gone writes the
// file and is the last one; a later failure starts the back-off over.
TEST_F(PersistentDictionaryTest, AFailedWriteIsTriedAgainOnItsOwnWithABackOff) {
  auto dictionary = Open();
  ASSERT_TRUE(fnd::CreateDirectories(dictionary->path()));  // A folder where the file belongs.
  // Each failed try logs one 43000 line, so the number of lines counts the tries.
  auto failures = [this] { return sharedConsole_.linesWithCode(43000).size(); };
  dictionary->setObject(fnd::Value(1), "k");
  // The write armed by the change fails at 1 s.
  Advance(*dictionary, 1);
  ASSERT_EQ(failures(), 1u);
  size_t expected = 1;
  // The clock stops 0.01 s short of each try to show nothing has run yet, then moves the last 0.01
  // s. The gaps go 1, 2, 4 and 8 s, then stay at 8 s, leaving expected at 7.
  for (double wait : {1.0, 2.0, 4.0, 8.0, 8.0, 8.0}) {
    SCOPED_TRACE(wait);
    Advance(*dictionary, wait - 0.01);
    EXPECT_EQ(failures(), expected) << "not before its time";
    Advance(*dictionary, 0.01);
    EXPECT_EQ(failures(), ++expected);
  }
  EXPECT_TRUE(dictionary->hasPendingWrite());
  EXPECT_EQ(dictionary->writeCount(), 0u);

  // With the folder gone, the next try, 8 s later, succeeds without any new change.
  ASSERT_TRUE(fnd::RemoveItem(dictionary->path()));
  Advance(*dictionary, 8);
  EXPECT_EQ(dictionary->writeCount(), 1u);
  EXPECT_FALSE(dictionary->hasPendingWrite());
  auto file = ReadFile(*dictionary);
  ASSERT_TRUE(file && file->isDictionary());
  EXPECT_EQ(file->dictionary()->get("k"), fnd::Value(1));
  // One hundred seconds bring no new try and no new failure: a success leaves nothing pending and
  // ends the retries.
  Advance(*dictionary, 100);
  EXPECT_EQ(dictionary->writeCount(), 1u);
  EXPECT_EQ(failures(), expected);

  // A synchronize() that fails arms the next try too, and a change made meanwhile rides along.
  ASSERT_TRUE(fnd::RemoveItem(dictionary->path()));
  // The folder is put back so the following writes fail again.
  ASSERT_TRUE(fnd::CreateDirectories(dictionary->path()));
  dictionary->setObject(fnd::Value(2), "k");
  // synchronize() fails and the change stays pending, so synchronize() reports false.
  EXPECT_FALSE(dictionary->synchronize());
  EXPECT_EQ(failures(), ++expected);
  Advance(*dictionary, 1);  // The write armed by the change, then its back-off from 1 second.
  EXPECT_EQ(failures(), ++expected);
  dictionary->setObject(fnd::Value(3), "k");
  ASSERT_TRUE(fnd::RemoveItem(dictionary->path()));
  // The retry one second later finds the folder gone. It writes 3, the value set after the last
  // failure, with no new 43000 line.
  Advance(*dictionary, 1);
  EXPECT_EQ(dictionary->writeCount(), 2u);
  EXPECT_EQ(failures(), expected);
  file = ReadFile(*dictionary);
  ASSERT_TRUE(file && file->isDictionary());
  EXPECT_EQ(file->dictionary()->get("k"), fnd::Value(3));
}

TEST_F(PersistentDictionaryTest, WriteAndFolderFailuresAreLogged) {
  auto dictionary = Open();
  ASSERT_TRUE(fnd::CreateDirectories(dictionary->path()));  // A folder where the file belongs.
  dictionary->setObject(fnd::Value(1), "k");
  // The armed write fails and logs the first 43000 line; synchronize() below logs the second.
  Advance(*dictionary, 1);
  // synchronize() says whether everything is in the file: a reset is done only on its yes.
  EXPECT_FALSE(dictionary->synchronize());
  auto lines = sharedConsole_.linesWithCode(43000);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Cannot persist configs to disk");
  EXPECT_EQ(lines[0].level, kZIVConsoleLevelError);
  EXPECT_EQ(dictionary->objectForKey("k"), fnd::Value(1)) << "the value stays in memory";
  EXPECT_TRUE(dictionary->hasPendingWrite()) << "and waits for the next try";
  EXPECT_EQ(dictionary->writeCount(), 0u);
  ASSERT_TRUE(fnd::RemoveItem(dictionary->path()));
  // Once the obstacle is removed, a direct synchronize() writes the pending value at once, without
  // waiting for the back-off.
  EXPECT_TRUE(dictionary->synchronize());
  EXPECT_FALSE(dictionary->hasPendingWrite());
  EXPECT_TRUE(dictionary->synchronize()) << "nothing left to write";
  auto file = ReadFile(*dictionary);
  ASSERT_TRUE(file && file->isDictionary());
  EXPECT_EQ(file->dictionary()->get("k"), fnd::Value(1));

  // The engine folder cannot be made when a file stands in its way.
  const std::string rivado = fnd::JoinPath(fnd::ApplicationSupportDirectory(), "Rivado");
  // Removing the engine folder also takes the test file with it. The plain file put in its place
  // stops create() from making the folder.
  ASSERT_TRUE(fnd::RemoveItem(rivado));
  ASSERT_TRUE(fnd::WriteFileAtomically(rivado, "file"));
  EXPECT_EQ(ZIVPersistentDictionary::create("other", clock_), nullptr);
  lines = sharedConsole_.linesWithCode(43004);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Cannot create subdirectories for config plist files.");
  EXPECT_EQ(lines[0].level, kZIVConsoleLevelError);
}

}  // namespace
