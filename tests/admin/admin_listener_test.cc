// ENCORE_ADMIN_ADDRESS values: the forms accepted and what is wrong with the rest.
#include "admin/admin_listener.h"

#include <gtest/gtest.h>

namespace encore {
namespace {

// Covers accepted and refused addresses in two tables; the refused ones compare the whole message,
// so rewording an error means editing its row.
TEST(AdminAddressTest, Forms) {
  const struct {
    const char* text;
    const char* host;
    // An absent host comes back as an empty string, brackets are stripped from an IPv6 host, and
    // port 0 is accepted.
    int port;
  } kGood[] = {
      {":9090", "", 9090},
      {"127.0.0.1:9090", "127.0.0.1", 9090},
      {"localhost:0", "localhost", 0},
      {"[::1]:9090", "::1", 9090},
  };
  for (const auto& c : kGood) {
    auto address = parseAdminAddress(c.text);
    // Stops the test on failure, because the lines below read the parsed value.
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(address->Host, c.host);
    EXPECT_EQ(address->Port, c.port);
  }
  // 65536 is one above the highest port. "::1:9090" is refused because its last colon could belong
  // to the address or to the port.
  const struct {
    const char* text;
    const char* error;
  } kBad[] = {
      {"9090", "expected host:port or :port, got \"9090\""},
      {"127.0.0.1:", "invalid port \"\""},
      {"127.0.0.1:http", "invalid port \"http\""},
      {":65536", "invalid port \"65536\""},
      {"::1:9090", "an IPv6 address goes in brackets, as in [::1]:9090"},
      {"[::1:9090", "malformed IPv6 address \"[::1\""},
      {"[]:9090", "malformed IPv6 address \"[]\""},
  };
  for (const auto& c : kBad) {
    auto address = parseAdminAddress(c.text);
    // An unexpected success ends the test here, before error() is read from a result that holds a
    // value.
    ASSERT_FALSE(address) << c.text;
    EXPECT_EQ(address.error().Message, c.error) << c.text;
  }
}

}  // namespace
}  // namespace encore
