/*
 * Tests the experiment and snapshot records: building an experiment from an ID and flags, keeping
 * one flag per name, round-tripping through protobuf bytes, and refusing bad arguments with
 * specific log codes. Snapshot tests check that experiments of one ID merge with the later one
 * winning, that the snapshot owns copies, and that flags can be added under existing or new IDs.
 * Each test uses the APMETest fixture, whose log_ captures codes and levels and whose clock_
 * supplies wall time.
 */
#include "analytics/config/experiments/experiment.h"

#include <gtest/gtest.h>

#include "analytics/config/experiments/experiment_snapshot.h"
#include "analytics/config/experiments/experiments_test_support.h"

namespace {

using apme_test::APMETest;
using apme_test::Describe;
using apme_test::Experiment;
using apme_test::Flag;
using apme_test::Snapshot;

class ExperimentRecordTest : public APMETest {};

// Flag "a" appears twice, so the lookup returns the later value 2 and the experiment holds two
// flags, a and b. Both flags survive the trip to bytes and back.
TEST_F(ExperimentRecordTest, ExperimentKeepsTheLastFlagOfEachNameAndRoundTrips) {
  auto experiment = Experiment(42, {Flag("a", 1), Flag("b", "x"), Flag("a", 2)});
  ASSERT_TRUE(experiment);
  EXPECT_EQ(experiment->experimentID(), 42);
  EXPECT_EQ(APMEValueFromFlagProto(experiment->flagWithName("a").get()), fnd::Value::Int64(2));
  EXPECT_FALSE(experiment->flagWithName("missing"));

  auto proto = experiment->proto();
  ASSERT_TRUE(proto);
  EXPECT_EQ(NANOGetInt32(proto.get(), APMPBExperiment::kExperimentId), 42);
  auto bytes = proto->protoBuffer();
  ASSERT_TRUE(bytes);
  auto decoded = APMPBExperiment::initWithBuffer(*bytes);
  ASSERT_TRUE(decoded);
  auto back = APMEExperiment::initWithProtobuf(*decoded);
  EXPECT_EQ(back->experimentID(), 42);
  EXPECT_EQ(back->flags().size(), 2u);
  EXPECT_EQ(APMEValueFromFlagProto(back->flagWithName("b").get()), fnd::Value("x"));

  // An absent ID reads as the launched experiment.
  auto empty = APMPBExperiment::initWithBuffer(nullptr);
  EXPECT_EQ(APMEExperiment::initWithProtobuf(*empty)->experimentID(), APMELaunchedExperimentID);

  // A copy is independent of the original.
  auto copy = experiment->copy();
  copy->addFlag(Flag("c", 3));
  EXPECT_FALSE(experiment->flagWithName("c"));
}

// Each bad pair must fail with exactly one log entry, of the listed code at level 2. The cases
// with a bad flags list pass a valid ID, so only the flags check fires.
TEST_F(ExperimentRecordTest, ExperimentRefusesBadArguments) {
  const fnd::Value flag = apme_test::RecordValue(Flag("a", 1));
  struct Case {
    fnd::Value id;
    fnd::Value flags;
    int64_t code;
  };
  const Case cases[] = {
      {fnd::Value(), fnd::Value(fnd::Array{flag}), 870000},
      {fnd::Value("7"), fnd::Value(fnd::Array{flag}), 870001},
      {fnd::Value(7), fnd::Value("flags"), 870002},
      {fnd::Value(7), fnd::Value(fnd::Array{flag, fnd::Value("not a flag")}), 870003},
  };
  for (const Case& c : cases) {
    log_.clear();
    EXPECT_FALSE(APMEExperiment::initWithExperimentID(c.id, c.flags)) << c.code;
    EXPECT_EQ(log_.codes(), std::vector<int64_t>{c.code});
    EXPECT_EQ(log_.withCode(c.code)[0].level, 2);
  }

  // addFlag rejects a null value, a non-record and a flag record with no name, each under its own
  // code, and adds nothing. The empty-name lookup logs the fourth code.
  auto experiment = Experiment(7, {});
  log_.clear();
  experiment->addFlag(fnd::Value());
  experiment->addFlag(fnd::Value(3));
  experiment->addFlag(apme_test::RecordValue(APMPBFlag::initWithBuffer(nullptr)));  // No name.
  EXPECT_FALSE(experiment->flagWithName(""));
  EXPECT_EQ(log_.codes(), (std::vector<int64_t>{870004, 870005, 870006, 870007}));
  EXPECT_TRUE(experiment->flags().empty());
}

// A nameless flag in a server message is dropped with code 870006, while the experiment is still
// built from the remaining flag.
TEST_F(ExperimentRecordTest, NamelessFlagsFromTheServerAreLeftOut) {
  auto proto = APMPBExperiment::initWithBuffer(nullptr);
  fnd::Array flags{apme_test::RecordValue(APMPBFlag::initWithBuffer(nullptr)),
                   apme_test::RecordValue(Flag("a", 1))};
  NANOSetArray(proto.get(), APMPBExperiment::kFlags, &flags);
  auto experiment = APMEExperiment::initWithProtobuf(*proto);
  ASSERT_TRUE(experiment);
  EXPECT_EQ(experiment->flags().size(), 1u);
  EXPECT_TRUE(Logged(870006));
}

TEST_F(ExperimentRecordTest, SnapshotHoldsCopiesByIDAndAddsFlags) {
  auto first = Experiment(5, {Flag("a", 1)});
  auto snapshot =
      Snapshot("sdk", {first, Experiment(9, {Flag("b", 2)}), Experiment(5, {Flag("c", 3)})});
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->SDKName(), "sdk");
  // The creation time comes from the fixture's clock_, and a new snapshot starts as not manually
  // activated.
  EXPECT_EQ(snapshot->timestamp(), clock_->wallTime());
  EXPECT_FALSE(snapshot->manuallyActivated());
  // The later experiment of one ID replaces the earlier one.
  EXPECT_EQ(Describe(*snapshot), (std::vector<std::string>{"5:c=3", "9:b=2"}));
  first->addFlag(Flag("z", 1));  // The snapshot holds its own copy.
  EXPECT_FALSE(snapshot->flagByName("z"));

  // Two flags of one name for one ID: the later one stays.
  snapshot->addFlag(apme_test::RecordValue(Flag("d", 1)), fnd::Value(11));
  snapshot->addFlag(apme_test::RecordValue(Flag("d", 2)), fnd::Value(11));
  EXPECT_EQ(APMEValueFromFlagProto(snapshot->flagByName("d").get()), fnd::Value::Int64(2));
  snapshot->addFlags({apme_test::RecordValue(Flag("e", 1))}, fnd::Value(5));
  // Adding under the absent ID 11 created its experiment, and adding under 5 put e beside the
  // existing c.
  EXPECT_EQ(Describe(*snapshot), (std::vector<std::string>{"5:c=3", "5:e=1", "9:b=2", "11:d=2"}));

  log_.clear();
  // A null ID, then a null flag, then a non-record flag. Both flag problems share one code.
  snapshot->addFlag(apme_test::RecordValue(Flag("f", 1)), fnd::Value());
  snapshot->addFlag(fnd::Value(), fnd::Value(1));
  snapshot->addFlag(fnd::Value("flag"), fnd::Value(1));
  EXPECT_EQ(log_.codes(), (std::vector<int64_t>{840003, 840004, 840004}));
  ExpectLogged(log_, 2, 840003, "Cannot add flag into empty experiment ID");

  // Advancing the clock shows that copy() stamps the copy with the current time while keeping
  // every flag.
  clock_->advance(5);
  auto copy = snapshot->copy();
  EXPECT_EQ(Describe(*copy), Describe(*snapshot));
  EXPECT_EQ(copy->timestamp(), clock_->wallTime());
}

// A missing, non-string or empty name each give 840000, a missing experiment list gives 840001,
// and a non-experiment element gives 840002.
TEST_F(ExperimentRecordTest, SnapshotRefusesBadArgumentsAndRoundTripsThroughItsMessage) {
  const fnd::Value experiment = apme_test::RecordValue(Experiment(1, {Flag("a", 1)}));
  struct Case {
    fnd::Value name;
    fnd::Value experiments;
    int64_t code;
  };
  const Case cases[] = {
      {fnd::Value(), fnd::Value(fnd::Array{}), 840000},
      {fnd::Value(3), fnd::Value(fnd::Array{}), 840000},
      {fnd::Value(""), fnd::Value(fnd::Array{}), 840000},
      {fnd::Value("sdk"), fnd::Value(), 840001},
      {fnd::Value("sdk"), fnd::Value(fnd::Array{experiment, fnd::Value(1)}), 840002},
  };
  for (const Case& c : cases) {
    log_.clear();
    EXPECT_FALSE(APMESnapshot::initWithSDKName(c.name, c.experiments));
    EXPECT_EQ(log_.codes(), std::vector<int64_t>{c.code});
  }

  // A double-valued flag and two experiment IDs must all survive the byte round trip.
  auto snapshot =
      Snapshot("sdk", {Experiment(0, {Flag("l", "launch")}), Experiment(3, {Flag("x", 1.5)})});
  auto bytes = snapshot->proto()->protoBuffer();
  ASSERT_TRUE(bytes);
  auto back = APMESnapshot::initWithProtobuf(*APMPBSnapshot::initWithBuffer(*bytes));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SDKName(), "sdk");
  EXPECT_EQ(Describe(*back), Describe(*snapshot));

  // A Snapshot message without a name gives no snapshot.
  EXPECT_FALSE(APMESnapshot::initWithProtobuf(*APMPBSnapshot::initWithBuffer(nullptr)));
}

}  // namespace
