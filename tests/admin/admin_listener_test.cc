// ENCORE_ADMIN_ADDRESS values: the forms accepted and what is wrong with the rest.
#include "admin/admin_listener.h"

#include <gtest/gtest.h>

namespace encore {
namespace {

TEST(AdminAddressTest, Forms) {
  const struct {
    const char* text;
    const char* host;
    int port;
  } kGood[] = {
      {":9090", "", 9090},
      {"127.0.0.1:9090", "127.0.0.1", 9090},
      {"localhost:0", "localhost", 0},
      {"[::1]:9090", "::1", 9090},
  };
  for (const auto& c : kGood) {
    auto address = parseAdminAddress(c.text);
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(address->Host, c.host);
    EXPECT_EQ(address->Port, c.port);
  }
  const struct {
    const char* text;
    const char* error;
  } kBad[] = {
      {"9090", "want host:port or :port, such as 127.0.0.1:9090 or :9090"},
      {"127.0.0.1:", "the port after the last \":\" must be a number from 0 to 65535, not \"\""},
      {"127.0.0.1:http", "the port after the last \":\" must be a number from 0 to 65535, not \"http\""},
      {":65536", "the port after the last \":\" must be a number from 0 to 65535, not \"65536\""},
      // A URL, as a browser or a scraper is given, is not taken for IPv6.
      {"http://127.0.0.1:9090", "want host:port, not a URL: leave out \"http://\""},
      {"127.0.0.1:9090/metrics", "want host:port without a path: leave out \"/metrics\""},
      {"::1:9090", "an IPv6 address goes in brackets, as in [::1]:9090"},
      {"[::1:9090", "malformed IPv6 address \"[::1\""},
      {"[]:9090", "malformed IPv6 address \"[]\""},
  };
  for (const auto& c : kBad) {
    auto address = parseAdminAddress(c.text);
    ASSERT_FALSE(address) << c.text;
    EXPECT_EQ(address.error().Message, c.error) << c.text;
  }
}

// The service's limits hold on the admin port too; where the service sets
// no head or idle limit, the port has its own.
TEST(AdminListenerTest, TakesTheServicesLimitsAndItsOwnWhereTheServiceHasNone) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  ConnectionLimits set;
  set.HeadTimeout = seconds(2);
  set.IdleTimeout = seconds(3);
  set.BodyTimeout = seconds(4);
  set.SendTimeout = seconds(5);
  const struct {
    const char* What;
    ConnectionLimits Service;
    milliseconds Head, Idle;
    std::optional<milliseconds> Body, Send;
  } kCases[] = {
      {"none set", {}, seconds(10), seconds(60), std::nullopt, std::nullopt},
      {"all set", set, seconds(2), seconds(3), seconds(4), seconds(5)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.What);
    const ConnectionLimits limits = adminConnectionLimits(c.Service);
    EXPECT_EQ(limits.HeadTimeout, c.Head);
    EXPECT_EQ(limits.IdleTimeout, c.Idle);
    EXPECT_EQ(limits.BodyTimeout, c.Body);
    EXPECT_EQ(limits.SendTimeout, c.Send);
  }
}

}  // namespace
}  // namespace encore
