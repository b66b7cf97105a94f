#include "server/runtime/connection_lifetime.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace encore {
namespace {

using std::chrono::milliseconds;

Result<ConnectionLimits> limitsFrom(std::map<std::string, std::string> environment) {
  return readConnectionLimits([&](const char* name) -> const char* {
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
}

TEST(ConnectionLifetimeTest, LimitsAreOffUnlessSetAndRefuseBadValues) {
  auto none = limitsFrom({{"ENCORE_IDLE_TIMEOUT_SECONDS", ""}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->HeadTimeout);
  EXPECT_FALSE(none->IdleTimeout);

  auto set = limitsFrom({{"ENCORE_HEAD_TIMEOUT_SECONDS", "2.5"}, {"ENCORE_IDLE_TIMEOUT_SECONDS", "30"}});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->HeadTimeout, milliseconds(2500));
  EXPECT_EQ(set->IdleTimeout, milliseconds(30000));

  for (const char* bad : {"0", "-1", "abc", "1.", ".5", "1.2345", "1e3", "5s", "86401"}) {
    SCOPED_TRACE(bad);
    auto refused = limitsFrom({{"ENCORE_HEAD_TIMEOUT_SECONDS", bad}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message,
              std::string("invalid ENCORE_HEAD_TIMEOUT_SECONDS \"") + bad + "\": want a positive number of seconds");
  }
}

TEST(ConnectionLifetimeTest, DeadlinesFollowWhatTheConnectionWaitsFor) {
  const LoopTime t0{};
  ConnectionLimits limits;
  limits.HeadTimeout = milliseconds(100);
  limits.IdleTimeout = milliseconds(1000);

  ConnectionLifetime lifetime(limits, t0);
  EXPECT_EQ(lifetime.deadline(), t0 + milliseconds(1000));  // a new connection is idle
  lifetime.headStarted(t0 + milliseconds(5));
  lifetime.headStarted(t0 + milliseconds(50));  // later bytes of the same head do not extend it
  EXPECT_EQ(lifetime.deadline(), t0 + milliseconds(105));
  lifetime.requestDone(t0 + milliseconds(200), false);
  EXPECT_EQ(lifetime.deadline(), t0 + milliseconds(1200));
  lifetime.requestDone(t0 + milliseconds(300), true);  // the next head is under way
  EXPECT_EQ(lifetime.deadline(), t0 + milliseconds(400));

  ConnectionLimits none;
  ConnectionLifetime unlimited(none, t0);
  EXPECT_FALSE(unlimited.deadline());
  unlimited.headStarted(t0);
  EXPECT_FALSE(unlimited.deadline());
}

}  // namespace
}  // namespace encore
