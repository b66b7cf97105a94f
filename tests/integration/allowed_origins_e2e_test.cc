// ENCORE_ALLOWED_ORIGINS on the real binary: a malformed value stops the
// start, a set value admits its own origins and no longer the built-in ones.
#include <gtest/gtest.h>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace encore {
namespace {

using testing_support::runToExit;
using testing_support::ServerProcess;
using testing_support::TempDir;

// Drives the server process from outside, with a fresh directory for each test. One test lets the
// process run to its end and compares exit status and output; the other keeps it up and sends CORS
// preflights, whose status line and Access-Control headers tell which origins are admitted.
TEST(AllowedOriginsTest, MalformedValueFailsToStart) {
  TempDir dir;
  auto result = runToExit(dir.path(), {{"ENCORE_ALLOWED_ORIGINS", "http://localhost:5173/"}});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(result.Output, "");
  // The timestamp takes 10 + 1 + 8 + 1 = 20 characters; on a shorter text substr(20) would throw
  // instead of failing with the output shown.
  ASSERT_GE(result.Error.size(), 20u) << result.Error;
  // After "YYYY/MM/DD HH:MM:SS ".
  EXPECT_EQ(result.Error.substr(20),
            "Failed to start server:invalid ENCORE_ALLOWED_ORIGINS entry \"http://localhost:5173/\": remove the "
            "trailing \"/\": a browser sends an origin without one\n");
}

TEST(AllowedOriginsTest, SetValueAdmitsItsOriginsInPlaceOfTheBuiltInOnes) {
  TempDir dir;
  // The space after the comma is deliberate: the second origin is admitted only if it is trimmed.
  ServerProcess server(dir.path(), {{"ENCORE_ALLOWED_ORIGINS", "http://localhost:5173, https://music.example.org"}});
  auto preflight = [&](const std::string& origin) {
    return server.exchange("OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin +
                           "\r\nAccess-Control-Request-Method: POST\r\nConnection: close\r\n\r\n");
  };
  for (const std::string origin : {"http://localhost:5173", "https://music.example.org"}) {
    SCOPED_TRACE(origin);
    const std::string reply = preflight(origin);
    EXPECT_EQ(reply.substr(0, 24), "HTTP/1.1 204 No Content\r") << reply;
    EXPECT_NE(reply.find("\r\nAccess-Control-Allow-Origin: " + origin + "\r\n"), std::string::npos) << reply;
  }
  // Differs from the first admitted origin in its port alone, so the port has to count in the
  // comparison.
  const std::string refused = preflight("http://localhost:3000");
  EXPECT_EQ(refused.substr(0, 24), "HTTP/1.1 403 Forbidden\r\n") << refused;
  EXPECT_EQ(refused.find("Access-Control-"), std::string::npos) << refused;
}

// ENCORE_CORS_MAX_AGE_SECONDS lets a browser keep a preflight's answer: the
// preflight reply says for how long, among its other headers in their
// order; ordinary replies are as they were. Unset, there is no such header
// (the preflight tests of pipeline_e2e_test hold the whole default reply).
TEST(AllowedOriginsTest, AMaximumAgeIsAnnouncedOnPreflightsOnlyWhenSet) {
  TempDir dir;
  ServerProcess server(dir.path(), {{"ENCORE_CORS_MAX_AGE_SECONDS", "600"}});
  const std::string preflight = testing_support::maskDate(
      server.exchange("OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:3000\r\n"
                      "Access-Control-Request-Method: POST\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(preflight,
            "HTTP/1.1 204 No Content\r\n"
            "Access-Control-Allow-Credentials: true\r\n"
            "Access-Control-Allow-Headers: Origin,Content-Type,Accept,Authorization,X-Metrics-Size\r\n"
            "Access-Control-Allow-Methods: GET,POST,PUT,DELETE,OPTIONS\r\n"
            "Access-Control-Allow-Origin: http://localhost:3000\r\n"
            "Access-Control-Max-Age: 600\r\n"
            "Vary: Origin\r\n"
            "Vary: Access-Control-Request-Method\r\n"
            "Vary: Access-Control-Request-Headers\r\n"
            "Date: X\r\n"
            "Connection: close\r\n\r\n");
  const std::string ordinary = server.exchange(
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:3000\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ordinary.find("\r\nAccess-Control-Allow-Origin: http://localhost:3000\r\n"), std::string::npos) << ordinary;
  EXPECT_EQ(ordinary.find("Access-Control-Max-Age"), std::string::npos) << ordinary;
}

}  // namespace
}  // namespace encore
