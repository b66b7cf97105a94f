// HTTP/2 in clear text with prior knowledge against the real binary (ctest
// label "clients"): curl, nghttp and h2load from Debian's nghttp2-client,
// and frames written by hand where a client would not send what is wanted
// (a stream whose body never comes beside one that must not wait for it).
// The same server answers HTTP/1 on its other connections, as without
// ENCORE_H2C.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "demo_server_test.h"
#include "h2_frames.h"
#include "support/server_process.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace encore {
namespace {

using testing_support::Client;
using testing_support::ServerProcess;
using testing_support::TempDir;

using testing_support::CommandRun;
using testing_support::installed;
using testing_support::readFile;
using testing_support::run;
using testing_support::sourceDir;

using h2_frames::kPreface;

class H2cTest : public testing_support::DemoServerTest {
 protected:
  explicit H2cTest(std::map<std::string, std::string> settings = {{"ENCORE_H2C", "on"}})
      : DemoServerTest(std::move(settings)) {}
};

class H2cOffTest : public H2cTest {
 protected:
  H2cOffTest() : H2cTest({}) {}
};

class H2cJsonLogTest : public H2cTest {
 protected:
  H2cJsonLogTest() : H2cTest({{"ENCORE_H2C", "on"}, {"ENCORE_ACCESS_LOG", "json"}}) {}
};

TEST_F(H2cTest, CurlWithPriorKnowledgeGetsWhatHttp1Gets) {
  if (!installed("curl")) GTEST_SKIP() << "curl is not installed";
  const std::string h2 = "curl -s --http2-prior-knowledge ";
  const std::string out = dir_.path() + "/reply.bin";
  const std::string written = " -o " + out + " -w '%{http_version} %{http_code} %{content_type} %{size_download}' ";

  EXPECT_EQ(run(h2 + "-w ' %{http_version}' " + url_ + "/health").Output,
            R"({"message":"Backend API service is running","status":"ok"} 2)");
  EXPECT_EQ(run(h2 + upload() + written + url_ + "/").Output, "2 200 audio/mpeg " + std::to_string(flag_.size()));
  EXPECT_EQ(readFile(out), flag_);
  EXPECT_EQ(run(h2 + upload() + "-H 'Range: bytes=0-1023'" + written + url_ + "/").Output, "2 206 audio/mpeg 1024");
  EXPECT_EQ(readFile(out), flag_.substr(0, 1024));

  // The rest as HTTP/1.1 answers it on the same server: status, the fields
  // that matter and the body.
  const std::string fields =
      " -o " + out +
      " -w '%{http_code} [%header{content-type}] [%header{content-length}] [%header{access-control-allow-origin}] "
      "[%header{access-control-allow-methods}] [%header{connection}]' ";
  const std::vector<std::string> requests = {
      "/nothing",
      "-X OPTIONS -H 'Origin: http://localhost:5173' -H 'Access-Control-Request-Method: POST' /",
      "-X OPTIONS -H 'Origin: https://elsewhere.example' -H 'Access-Control-Request-Method: POST' /",
      "-X DELETE /",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    const size_t space = request.rfind(' ');
    const std::string options = space == std::string::npos ? "" : request.substr(0, space + 1);
    const std::string path = request.substr(space == std::string::npos ? 0 : space + 1);
    CommandRun one = run("curl -s --http1.1 " + options + fields + url_ + path);
    const std::string oneBody = readFile(out);
    CommandRun two = run(h2 + options + fields + url_ + path);
    EXPECT_EQ(readFile(out), oneBody);
    // HTTP/1.1 replies may say whether the connection closes; HTTP/2 never.
    EXPECT_EQ(std::regex_replace(one.Output, std::regex(R"( \[[^\]]*\]$)"), ""),
              std::regex_replace(two.Output, std::regex(R"( \[\]$)"), ""));
    EXPECT_EQ(two.Output.substr(two.Output.size() - 3), " []");
  }

  // The access log's text lines are those of HTTP/1: the 404 is there with
  // its method and path.
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return server_->standardOutput().find("\"/nothing\"") != std::string::npos; }, std::chrono::seconds(5)))
      << server_->standardOutput();
  EXPECT_NE(server_->standardOutput().find("| 404 |"), std::string::npos);
  EXPECT_EQ(server_->standardError(), "");
}

TEST_F(H2cTest, NghttpAndH2loadGetOnlySuccesses) {
  if (!installed("h2load") || !installed("nghttp")) GTEST_SKIP() << "nghttp2-client is not installed";
  EXPECT_EQ(run("nghttp " + url_ + "/health").Output, R"({"message":"Backend API service is running","status":"ok"})");
  CommandRun settings = run("nghttp -v " + url_ + "/health");
  EXPECT_NE(settings.Output.find("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100]"), std::string::npos) << settings.Output;
  EXPECT_NE(settings.Output.find("[SETTINGS_MAX_HEADER_LIST_SIZE(0x06):1052672]"), std::string::npos);
  // 10 streams at a time on each of 4 connections, uploads among them.
  CommandRun load = run("h2load -n 400 -c 4 -m 10 " + url_ + "/health");
  EXPECT_NE(load.Output.find("400 succeeded, 0 failed, 0 errored"), std::string::npos) << load.Output;
  CommandRun uploads = run("h2load -n 200 -c 2 -m 10 -d " + dir_.path() + "/calibration.bin " + url_ + "/");
  EXPECT_NE(uploads.Output.find("200 succeeded, 0 failed, 0 errored"), std::string::npos) << uploads.Output;
  EXPECT_NE(uploads.Output.find("200 2xx"), std::string::npos) << uploads.Output;
}

// The JSON access log tells HTTP/2 requests by their protocol member; the
// lines of HTTP/1 requests stay as they were, without it.
TEST_F(H2cJsonLogTest, Http2LinesNameTheirProtocol) {
  if (!installed("curl")) GTEST_SKIP() << "curl is not installed";
  run("curl -s --http2-prior-knowledge " + url_ + "/health?two");
  run("curl -s " + url_ + "/health?one");
  const std::string lines = server_->waitForOutputLines(2);
  std::istringstream stream(lines);
  std::map<std::string, nlohmann::json> byQuery;
  for (std::string line; std::getline(stream, line);) {
    const nlohmann::json parsed = nlohmann::json::parse(line);
    byQuery[parsed["query"]] = parsed;
  }
  ASSERT_EQ(byQuery.size(), 2u) << lines;
  EXPECT_EQ(byQuery["two"]["protocol"], "HTTP/2.0");
  EXPECT_EQ(byQuery["two"]["status"], 200);
  EXPECT_EQ(byQuery["two"]["user_agent"].get<std::string>().rfind("curl/", 0), 0u);
  EXPECT_FALSE(byQuery["one"].contains("protocol"));
}

TEST_F(H2cTest, AStreamWhoseBodyDoesNotComeHoldsUpNoOther) {
  Client client(*server_);
  using namespace h2_frames;
  client.send(std::string(kPreface) + frame(kSettings, 0, 0, ""));
  // Stream 1: an upload whose body never comes. Stream 3: /health.
  client.send(frame(kHeaders, kEndHeaders, 1, request("POST", "/")));
  client.send(frame(kHeaders, kEndHeaders | kEndStream, 3, request("GET", "/health")));
  std::string health;
  for (int frames = 0; frames < 10 && health.find("\"ok\"") == std::string::npos; ++frames) {
    const auto next = readFrame(client);
    ASSERT_TRUE(next) << "frames so far: " << frames;
    if (next->Type == kData && next->Stream == 3) health += next->Payload;
  }
  EXPECT_EQ(health, R"({"message":"Backend API service is running","status":"ok"})");
}

// Without ENCORE_H2C, and on a connection that began as HTTP/1, the
// preface is an HTTP/1 request like any other.
TEST_F(H2cOffTest, ThePrefaceIsAnOrdinaryRequestWithoutTheSetting) {
  const std::string reply = server_->exchange(kPreface);
  EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << reply;
}

TEST_F(H2cTest, ThePrefaceOnlyBeginsAConnection) {
  Client client(*server_);
  client.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(client.readReply().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  client.send(kPreface);
  const std::string reply = client.readReply();
  EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << reply;
}

}  // namespace
}  // namespace encore
