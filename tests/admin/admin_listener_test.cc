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

}  // namespace
}  // namespace encore
