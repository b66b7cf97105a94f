#include "server/runtime/head_budget.h"

#include <gtest/gtest.h>

#include <string>

namespace encore {
namespace {

TEST(HeadBudgetTest, ReadsAWholeNumberOfMib) {
  const struct {
    const char* Value;  // null: unset
    uint64_t Bytes;
    bool Fails;
  } kCases[] = {
      {nullptr, 64u << 20, false},
      {"", 64u << 20, false},
      {"0", 0, false},
      {"1", 1u << 20, false},
      {"1048576", 1ull << 40, false},
      {"1048577", 0, true},
      {"-1", 0, true},
      {"1.5", 0, true},
      {"64 ", 0, true},
      {"x", 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Value != nullptr ? c.Value : "(unset)");
    auto read = readHeadBudget([&](const char*) { return c.Value; });
    ASSERT_EQ(!read, c.Fails);
    if (c.Fails) {
      EXPECT_EQ(read.error().Message, std::string("invalid ENCORE_HEAD_BUDGET_MIB \"") + c.Value +
                                          "\": want a whole number of MiB from 0 (no budget) to 1048576");
    } else {
      EXPECT_EQ(*read, c.Bytes);
    }
  }
  HeadBudget none(0);
  none.change(1 << 30);
  EXPECT_FALSE(none.over());
}

// Two loops over the budget at once each take a connection's bytes only
// while the sum is still over it: the second finds it under, and keeps its
// connection.
TEST(HeadBudgetTest, BytesAreTakenOnlyWhileTheSumIsOver) {
  HeadBudget heads(1000);
  heads.change(1200);
  EXPECT_TRUE(heads.takeIfOver(400));
  EXPECT_EQ(heads.held(), 800);
  EXPECT_FALSE(heads.takeIfOver(300));
  EXPECT_EQ(heads.held(), 800);
}

}  // namespace
}  // namespace encore
