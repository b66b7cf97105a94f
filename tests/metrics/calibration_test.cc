#include "metrics/calibration.h"

#include <gtest/gtest.h>
#include <array>
#include <set>

namespace encore {
namespace {

constexpr uint32_t kSkipped = 4;

bool comparesValue(const ActionRecord& step) { return step.Type == 5 || step.Type == 6; }

MetricsData upload(std::vector<ActionRecord> actions) {
  MetricsData metrics;
  metrics.Header.ActionCount = static_cast<uint32_t>(actions.size());
  metrics.Actions = std::move(actions);
  return metrics;
}

std::vector<ActionRecord> concat(std::initializer_list<std::vector<ActionRecord>> parts) {
  std::vector<ActionRecord> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

class CalibrationMatchTest : public testing::Test {
 protected:
  const std::vector<ActionRecord> baseline_ = computeMetricsBaseline();
};

TEST_F(CalibrationMatchTest, DeployedBaselineMixesTypesAndComparesSomeValues) {
  ASSERT_EQ(baseline_.size(), 12u);
  std::set<uint32_t> types;
  int valueSteps = 0;
  for (const ActionRecord& step : baseline_) {
    EXPECT_NE(step.Type, kSkipped);
    EXPECT_LE(step.Type, 0xFFFFu);
    EXPECT_LE(step.Value, 0xFFFFu);
    EXPECT_EQ(step.Timestamp, 0u);
    types.insert(step.Type);
    valueSteps += comparesValue(step) ? 1 : 0;
  }
  EXPECT_GE(types.size(), 4u);
  EXPECT_GE(valueSteps, 2);
  EXPECT_EQ(computeMetricsBaseline(), baseline_);  // rebuilt, same every time
}

TEST_F(CalibrationMatchTest, AnswersByTheMostRecentNonSkippedActions) {
  const std::vector<ActionRecord> noise = {{1, 7, 1}, {9, 9, 9}, {5, 1, 2}, {kSkipped, 0, 0}, {2, 3, 4}};
  const std::vector<ActionRecord> skips(30, ActionRecord{kSkipped, 1, 1});
  std::vector<ActionRecord> skipsAmong;  // a type 4 action before every step
  for (const ActionRecord& step : baseline_) {
    skipsAmong.push_back({kSkipped, step.Value, 77});
    skipsAmong.push_back(step);
  }
  std::vector<ActionRecord> freeFields = baseline_;  // uncompared values and every time stamp changed
  for (ActionRecord& step : freeFields) {
    if (!comparesValue(step)) step.Value ^= 0xFFFFFFFF;
    step.Timestamp = 0xFFFFFFFF;
  }
  const std::vector<ActionRecord> lastEleven(baseline_.begin() + 1, baseline_.end());

  const struct {
    const char* name;
    std::vector<ActionRecord> actions;
    bool want;
  } kCases[] = {
      {"no actions", {}, false},
      {"the last 11 steps only", lastEleven, false},
      {"the last 11 steps behind a type 4 action", concat({{{kSkipped, 0, 0}}, lastEleven}), false},
      {"exact", baseline_, true},
      {"older actions before", concat({noise, noise, baseline_}), true},
      {"one more action after", concat({baseline_, {{1, 0, 0}}}), false},
      {"one more type 4 action after", concat({baseline_, {{kSkipped, 0, 0}}}), true},
      {"many type 4 actions after", concat({baseline_, skips}), true},
      {"type 4 actions before", concat({skips, baseline_}), true},
      {"type 4 actions among", skipsAmong, true},
      {"type 4 actions among, noise before, skips after", concat({noise, skipsAmong, skips}), true},
      {"uncompared values and time stamps changed", freeFields, true},
      {"type 4 actions only", skips, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evaluateMetricsQuality(upload(c.actions)), c.want);
  }
}

TEST_F(CalibrationMatchTest, EveryStepChecksItsTypeAndComparedValues) {
  for (size_t i = 0; i < baseline_.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<ActionRecord> actions = baseline_;
    actions[i].Type ^= 0x10000;  // same low 16 bits: full 32-bit comparison
    EXPECT_FALSE(evaluateMetricsQuality(upload(actions)));

    actions = baseline_;
    actions[i].Value += 1;
    EXPECT_EQ(evaluateMetricsQuality(upload(actions)), !comparesValue(baseline_[i]));

    actions = baseline_;
    actions[i].Value ^= 0x10000;
    EXPECT_EQ(evaluateMetricsQuality(upload(actions)), !comparesValue(baseline_[i]));
  }
}

TEST_F(CalibrationMatchTest, EncodedUploadMatchesUntilAComparedValueChanges) {
  MetricsData metrics;
  metrics.Actions = baseline_;
  auto parsed = parseMetrics(encodeMetrics(metrics));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(evaluateMetricsQuality(*parsed));

  for (ActionRecord& step : metrics.Actions) {
    if (comparesValue(step)) {
      step.Value += 1;
      break;
    }
  }
  parsed = parseMetrics(encodeMetrics(metrics));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(evaluateMetricsQuality(*parsed));
}

TEST(CorrelateDataSamplesTest, ComparesTheTailAndRefusesShortInput) {
  const std::vector<ActionRecord> baseline = {{5, 3, 0}, {1, 0, 0}};
  EXPECT_TRUE(correlateDataSamples({{9, 9, 9}, {5, 3, 8}, {1, 42, 8}}, baseline));
  EXPECT_FALSE(correlateDataSamples({{5, 3, 0}, {1, 0, 0}, {9, 9, 9}}, baseline));
  EXPECT_FALSE(correlateDataSamples({{5, 4, 0}, {1, 0, 0}}, baseline));
  EXPECT_FALSE(correlateDataSamples({{1, 0, 0}}, baseline));
}

// Baselines built from hand-made tables, including tables that break the
// limits of deployment data.
TEST(BaselineTablesTest, BuildsFromGroupsAndCorrections) {
  const std::array<uint32_t, 4> factors = {0x00010000, 0, 0xFFFFFFFF, 0x12345678};
  const struct {
    const char* name;
    std::vector<std::string_view> patterns;
    std::vector<ActionRecord> want;
  } kCases[] = {
      {"groups across strings, either case",
       {"0004000a", "0005ABcd0006abCD"},
       {{5, 10, 0}, {5, 0xABCD, 0}, {0xFFF9, 0x5432, 0}}},
      {"invalid groups read as 0",
       {"+0000001", "0x000001", "0000 001", "-1234567"},
       {{1, 0, 0}, {0, 0, 0}, {0xFFFF, 0xFFFF, 0}, {0x1234, 0x5678, 0}}},
      {"trailing partial group ignored", {"00000001000", "0000000", ""}, {{1, 1, 0}}},
      {"groups beyond the table ignored",
       {"0000000000000000000000000000000000000000000000000000000000000000"},
       {{1, 0, 0}, {0, 0, 0}, {0xFFFF, 0xFFFF, 0}, {0x1234, 0x5678, 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(computeMetricsBaseline({c.patterns, factors}), c.want);
  }
}

TEST(BaselineTablesTest, CustomTablesDriveTheMatch) {
  const std::array<std::string_view, 2> patterns = {"00050007", "0001000"};  // second group partial
  const std::array<uint32_t, 1> factors = {0};
  const CalibrationTables tables{patterns, factors};
  EXPECT_TRUE(evaluateMetricsQuality(upload({{5, 7, 0}}), tables));
  EXPECT_FALSE(evaluateMetricsQuality(upload({{5, 8, 0}}), tables));
}

TEST(BaselineTablesTest, EmptyBaselineMatchesNothing) {
  const std::array<std::string_view, 2> patterns = {"0000001", ""};
  const std::array<uint32_t, 64> factors{};
  const CalibrationTables tables{patterns, factors};
  ASSERT_TRUE(computeMetricsBaseline(tables).empty());
  EXPECT_FALSE(evaluateMetricsQuality(MetricsData{}, tables));
  EXPECT_FALSE(evaluateMetricsQuality(upload({{1, 0, 0}}), tables));

  const std::array<std::string_view, 1> whole = {"00000001"};
  EXPECT_TRUE(computeMetricsBaseline({whole, std::span<const uint32_t>{}}).empty());
}

}  // namespace
}  // namespace encore
