#include "server/runtime/connection_lifetime.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace encore {
namespace {

using std::chrono::milliseconds;

// The map is taken by value and lives until the call returns, so the pointers handed to the reader
// stay valid while it parses.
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

  EXPECT_FALSE(none->BodyTimeout);
  EXPECT_FALSE(none->SendTimeout);

  auto set = limitsFrom({{"ENCORE_HEAD_TIMEOUT_SECONDS", "2.5"},
                         {"ENCORE_IDLE_TIMEOUT_SECONDS", "30"},
                         {"ENCORE_BODY_TIMEOUT_SECONDS", "0.125"},
                         {"ENCORE_SEND_TIMEOUT_SECONDS", "60"}});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->HeadTimeout, milliseconds(2500));
  EXPECT_EQ(set->IdleTimeout, milliseconds(30000));
  EXPECT_EQ(set->BodyTimeout, milliseconds(125));
  EXPECT_EQ(set->SendTimeout, milliseconds(60000));

  for (const char* name : {"ENCORE_HEAD_TIMEOUT_SECONDS", "ENCORE_IDLE_TIMEOUT_SECONDS", "ENCORE_BODY_TIMEOUT_SECONDS",
                           "ENCORE_SEND_TIMEOUT_SECONDS"}) {
    for (const char* bad : {"0", "-1", "abc", "1.", ".5", "1.2345", "1e3", "5s", "86401"}) {
      SCOPED_TRACE(std::string(name) + "=" + bad);
      auto refused = limitsFrom({{name, bad}});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().Message,
                std::string("invalid ") + name + " \"" + bad +
                    "\": want seconds above 0 and at most 86400, with at most three decimals (30, 2.5)");
    }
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

  // A reply the client does not take: the send limit counts from the
  // last bytes it took, and whichever limit comes first applies.
  limits.SendTimeout = milliseconds(50);
  lifetime.requestDone(t0 + milliseconds(500), false);
  lifetime.replyWaits(t0 + milliseconds(500), false);
  lifetime.replyWaits(t0 + milliseconds(520), false);  // still waiting: no extension
  EXPECT_EQ(lifetime.deadline(), t0 + milliseconds(550));
  lifetime.replyWaits(t0 + milliseconds(540), true);  // it took some
  EXPECT_EQ(lifetime.deadline(), t0 + milliseconds(590));
  lifetime.replyGone();
  EXPECT_EQ(lifetime.deadline(), t0 + milliseconds(1500));

  // A TLS connection: only the handshake's limit while it runs, whatever
  // else is set; then the idle limit, from the handshake's end.
  limits.HandshakeTimeout = milliseconds(300);
  ConnectionLifetime secured(limits, t0);
  secured.handshakeStarted(t0);
  EXPECT_EQ(secured.deadline(), t0 + milliseconds(300));
  secured.handshakeDone(t0 + milliseconds(250));
  EXPECT_EQ(secured.deadline(), t0 + milliseconds(1250));
  ConnectionLimits handshakeOnly;
  handshakeOnly.HandshakeTimeout = milliseconds(300);
  ConnectionLifetime bare(handshakeOnly, t0);
  bare.handshakeStarted(t0);
  EXPECT_EQ(bare.deadline(), t0 + milliseconds(300));
  bare.handshakeDone(t0 + milliseconds(10));
  EXPECT_FALSE(bare.deadline());

  ConnectionLimits none;
  ConnectionLifetime unlimited(none, t0);
  EXPECT_FALSE(unlimited.deadline());
  unlimited.headStarted(t0);
  EXPECT_FALSE(unlimited.deadline());
}

}  // namespace
}  // namespace encore
