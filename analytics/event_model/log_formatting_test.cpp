/*
 * Tests the log display texts by passing each mode explicitly instead of reading the process mode,
 * so the results do not depend on the monitor or the class registry. The name cases cover table
 * lookups and the public-name choice among keys that share one internal name. The dictionary cases
 * cover sorting, nesting, error-code names and the fallbacks outside debug mode.
 */
#include "analytics/event_model/log_formatting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/foundation/value.h"

namespace {

// Wraps a typed value as a record inside fnd::Value, so the formatter sees an int64 where the
// error-code lookup needs one, rather than a plain string.
fnd::Value Typed(ZIVValuePtr value) {
  return fnd::Value(std::static_pointer_cast<fnd::Record>(value));
}

// The two modes differ only in debug mode, so any difference between their results comes from that
// switch alone.
const ZIVLogFormattingMode kDebug{true, true};
const ZIVLogFormattingMode kPlain{false, true};

TEST(LogFormattingTest, Names) {
  // Debug mode without the public interface, which must show internal names unchanged.
  const ZIVLogFormattingMode noInterface{true, false};
  EXPECT_EQ(ZIVFormattedEventName(fnd::Value("_vs"), kDebug), "screen_view (_vs)");
  // "_cmp" is the value of both "ra_campaign" and "zudiroru_campaign"; "ra_campaign" comes first
  // in table order and lacks the skipped prefix.
  EXPECT_EQ(ZIVFormattedEventName(fnd::Value("_cmp"), kDebug), "ra_campaign (_cmp)");
  // "_c" is the value of "zudiroru_conversion" and then "ra_conversion"; the first key is skipped
  // for its prefix, so the second is shown.
  EXPECT_EQ(ZIVFormattedParameterName(fnd::Value("_c"), kDebug), "ra_conversion (_c)");
  EXPECT_EQ(ZIVFormattedParameterName(fnd::Value("_ffr"), kDebug),
            "zudiroru_feature_rollouts (_ffr)");  // Only a "zudiroru_" name maps there.
  EXPECT_EQ(ZIVFormattedEventName(fnd::Value("purchase"), kDebug), "purchase");
  EXPECT_EQ(ZIVFormattedEventName(fnd::Value("_unknown"), kDebug), "_unknown");
  EXPECT_EQ(ZIVFormattedEventName(fnd::Value("_vs"), kPlain), "_vs");
  EXPECT_EQ(ZIVFormattedEventName(fnd::Value("_vs"), noInterface), "_vs");
  EXPECT_EQ(ZIVFormattedEventName(fnd::Value(5), kDebug), "5");
  EXPECT_EQ(ZIVFormattedUserPropertyName(fnd::Value("_id"), kDebug), "user_id (_id)");
  // The "_exp_" rule applies even in plain mode, unlike the table lookups.
  EXPECT_EQ(ZIVFormattedUserPropertyName(fnd::Value("_exp_12"), kPlain), "experiment_id (_exp_12)");
  // With an empty table there is no key to find, so the name comes back as it is.
  EXPECT_EQ(ZIVFormattedName(fnd::Value("_vs"), fnd::Dictionary(), kDebug), "_vs");
}

TEST(LogFormattingTest, ParameterDictionaries) {
  fnd::Dictionary item{{fnd::Value("b"), Typed(ZIVValue::initWithInt64(1))}};
  fnd::Value parameters(fnd::Dictionary{
      {fnd::Value("_err"), Typed(ZIVValue::initWithInt64(4))},
      {fnd::Value("Zed"), Typed(ZIVValue::initWithString(std::string("z")))},
      {fnd::Value("_c"), Typed(ZIVValue::initWithInt64(1))},
      {fnd::Value("items"),
       Typed(ZIVValue::initWithArray(fnd::Value(fnd::Array{fnd::Value(item)})))},
      {fnd::Value("alpha"), fnd::Value("a")},
  });
  // Entries are ordered by their display key: "ra_conversion (_c)" lands between "items" and
  // "Zed", and "Zed" follows lowercase "ra_" because the comparison ignores case; "_err" 4 is
  // named from the error-code table.
  EXPECT_EQ(ZIVFormattedParametersDescription(parameters, kDebug),
            "{\n"
            "    alpha = a;\n"
            "    items = [\n"
            "    {\n"
            "        b = 1;\n"
            "    }\n"
            "    ];\n"
            "    ra_conversion (_c) = 1;\n"
            "    ra_error (_err) = InvalidParameterValue (4);\n"
            "    Zed = z;\n"
            "}");
  EXPECT_EQ(ZIVFormattedParametersDescription(parameters, kPlain), parameters.description());
  // A non-dictionary falls back to its description even in debug mode.
  EXPECT_EQ(ZIVFormattedParametersDescription(fnd::Value("x"), kDebug), "x");
  // A code without a name shows as its number.
  EXPECT_EQ(
      ZIVFormattedParametersDescriptionWithIndentation(
          fnd::Value(fnd::Dictionary{{fnd::Value("_err"), Typed(ZIVValue::initWithInt64(26))}}),
          "  ", kDebug),
      "  {\n      ra_error (_err) = 26;\n  }");
}

}  // namespace
