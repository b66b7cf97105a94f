// Real HTTP clients against the real binary (ctest label "clients"): curl as
// the README uses it (a whole file, a range, -I, HTTP/1.0) and a few seconds
// of wrk, after which the server must have answered every request and still
// serve. The demo assets are the files served.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "demo_server_test.h"
#include "support/server_process.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tls/test_certificates.h"

namespace encore {
namespace {

using testing_support::ServerProcess;
using testing_support::TempDir;

using testing_support::CommandRun;
using testing_support::installed;
using testing_support::readFile;
using testing_support::run;
using testing_support::sourceDir;

using RealClientsTest = testing_support::DemoServerTest;

TEST_F(RealClientsTest, CurlGetsTheWholeFileARangeAHeadAndAnHttp10Reply) {
  if (!installed("curl")) GTEST_SKIP() << "curl is not installed";
  const std::string out = dir_.path() + "/reply.bin";
  const std::string written = " -o " + out + " -w '%{http_code} %{content_type} %{size_download}' ";

  CommandRun whole = run("curl -s " + upload() + written + url_ + "/");
  EXPECT_EQ(whole.Output, "200 audio/mpeg " + std::to_string(flag_.size()));
  EXPECT_EQ(readFile(out), flag_);

  CommandRun range = run("curl -s " + upload() + "-H 'Range: bytes=0-1023'" + written + url_ + "/");
  EXPECT_EQ(range.Output, "206 audio/mpeg 1024");
  EXPECT_EQ(readFile(out), flag_.substr(0, 1024));

  // HEAD /health has no route: the 404 head, and curl must not wait for a body.
  CommandRun head = run("curl -s -I --max-time 5 " + url_ + "/health");
  EXPECT_EQ(head.Status, 0);
  EXPECT_EQ(head.Output.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << head.Output;
  EXPECT_NE(head.Output.find("\r\nContent-Length: 18\r\n"), std::string::npos) << head.Output;

  CommandRun old = run("curl -s --http1.0 -i " + url_ + "/health");
  EXPECT_EQ(old.Output.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << old.Output;
  EXPECT_NE(old.Output.find(R"({"message":"Backend API service is running","status":"ok"})"), std::string::npos);
  CommandRun oldUpload = run("curl -s --http1.0 " + upload() + written + url_ + "/");
  EXPECT_EQ(oldUpload.Output, "200 audio/mpeg " + std::to_string(flag_.size()));
  EXPECT_EQ(readFile(out), flag_);
}

TEST_F(RealClientsTest, WrkGetsOnlySuccessesAndTheServerServesOn) {
  if (!installed("wrk")) GTEST_SKIP() << "wrk is not installed (Debian package wrk)";
  if (!installed("curl")) GTEST_SKIP() << "curl is not installed";
  // Uploads that draw a random track, each a whole file, on 8 keep-alive
  // connections for 3 seconds.
  dir_.writeFile("upload.lua", "wrk.method = \"POST\"\nwrk.body = \"\"\n");
  CommandRun load = run("wrk -t2 -c8 -d3s -s " + dir_.path() + "/upload.lua " + url_ + "/");
  ASSERT_EQ(load.Status, 0) << load.Output;
  std::smatch requests;
  ASSERT_TRUE(std::regex_search(load.Output, requests, std::regex(R"((\d+) requests in)"))) << load.Output;
  EXPECT_GT(std::stol(requests[1]), 100) << load.Output;
  EXPECT_EQ(load.Output.find("Socket errors"), std::string::npos) << load.Output;
  EXPECT_EQ(load.Output.find("Non-2xx"), std::string::npos) << load.Output;

  CommandRun health = run("curl -s --max-time 5 -o /dev/null -w '%{http_code}' " + url_ + "/health");
  EXPECT_EQ(health.Output, "200");
  EXPECT_EQ(server_->standardError(), "");
}

// The service port over TLS with a throw-away certificate: curl trusts it
// through its CA alone, gets /health and the special file for the
// calibration upload over it, Python's ssl module gets /health, and a
// clear-text request to the same port gets nothing at all.
TEST_F(RealClientsTest, CurlOverTlsGetsTheSameRepliesAndClearTextGetsNothing) {
  if (!installed("curl")) GTEST_SKIP() << "curl is not installed";
  TempDir certificates;
  const testing_support::TestCertificates made(certificates);
  const testing_support::CertificatePair pair = made.make("localhost");
  ServerProcess tls(dir_.path(), {{"ENCORE_TLS_CERT_FILE", pair.Certificate},
                                  {"ENCORE_TLS_KEY_FILE", pair.Key},
                                  {"ENCORE_MIME_GLOBS", ""},
                                  {"ENCORE_MIME_TYPES", dir_.path() + "/mime.types"}});
  const std::string url = "https://localhost:" + std::to_string(tls.port());
  const std::string trust = "--cacert " + made.authorityFile() + " ";

  CommandRun health = run("curl -s --max-time 5 " + trust + url + "/health");
  EXPECT_EQ(health.Status, 0);
  EXPECT_EQ(health.Output, R"({"message":"Backend API service is running","status":"ok"})");
  const std::string written = " -o " + dir_.path() + "/over-tls.mp3 -w '%{http_code} %{size_download}' ";
  CommandRun special = run("curl -s --max-time 5 " + trust + upload() + written + url + "/");
  EXPECT_EQ(special.Output, "200 " + std::to_string(flag_.size()));
  EXPECT_TRUE(readFile(std::filesystem::path(dir_.path()) / "over-tls.mp3") == flag_);

  // Python's ssl module, trusting the same CA, as a script would call it.
  if (installed("python3")) {
    CommandRun python = run("python3 -c \"import ssl, urllib.request; print(urllib.request.urlopen('" + url +
                            "/health', context=ssl.create_default_context(cafile='" + made.authorityFile() +
                            "'), timeout=5).read().decode(), end='')\"");
    EXPECT_EQ(python.Output, R"({"message":"Backend API service is running","status":"ok"})");
  }

  CommandRun clear = run("curl -s -i --max-time 5 http://127.0.0.1:" + std::to_string(tls.port()) + "/health");
  EXPECT_NE(clear.Status, 0);
  EXPECT_EQ(clear.Output, "");
}

// A TLS pair that cannot serve stops the start with one line that says why.
TEST(TlsStartTest, OneFileWithoutTheOtherOrAKeyOfAnotherCertificateFailsTheStart) {
  TempDir dir;
  const testing_support::TestCertificates made(dir);
  const testing_support::CertificatePair one = made.make("one");
  const testing_support::CertificatePair other = made.make("other");
  const struct {
    std::map<std::string, std::string> Environment;
    std::string Error;
  } kCases[] = {
      {{{"ENCORE_TLS_CERT_FILE", one.Certificate}},
       "Failed to start server:ENCORE_TLS_CERT_FILE is set but ENCORE_TLS_KEY_FILE is not: TLS needs both files\n"},
      {{{"ENCORE_TLS_CERT_FILE", one.Certificate}, {"ENCORE_TLS_KEY_FILE", other.Key}},
       "Failed to start server:the key in \"" + other.Key + "\" does not match the certificate in \"" +
           one.Certificate + "\"\n"},
  };
  for (const auto& c : kCases) {
    std::map<std::string, std::string> environment = c.Environment;
    environment["PORT"] = "0";
    const auto result = testing_support::runToExit(dir.path(), environment);
    EXPECT_EQ(result.ExitStatus, 1);
    EXPECT_EQ(result.Output, "");
    EXPECT_TRUE(result.Error.ends_with(c.Error)) << result.Error;
  }
}

// The pair's files re-pointed, as a Kubernetes Secret volume swaps them:
// new handshakes get the new certificate within a few seconds, and a pair
// that does not load leaves the current one serving, said once.
TEST(TlsReloadTest, ANewPairInTheFilesServesNewHandshakesAndABadOneIsRefused) {
  if (!installed("openssl")) GTEST_SKIP() << "openssl is not installed";
  TempDir dir;
  dir.writeFile("assets/music/a.mp3", "ID3");
  const testing_support::TestCertificates made(dir);
  const testing_support::CertificatePair one = made.make("one"), two = made.make("two");
  namespace fs = std::filesystem;
  const fs::path certificate = fs::path(dir.path()) / "tls.crt", key = fs::path(dir.path()) / "tls.key";
  const auto pointAt = [&](const std::string& certificateFile, const std::string& keyFile) {
    for (const auto& [link, target] : {std::pair{certificate, certificateFile}, std::pair{key, keyFile}}) {
      const fs::path next = link.string() + ".next";
      fs::remove(next);
      fs::create_symlink(target, next);
      fs::rename(next, link);  // at once, as a link is re-pointed
    }
  };
  pointAt(one.Certificate, one.Key);
  ServerProcess server(dir.path(),
                       {{"ENCORE_TLS_CERT_FILE", certificate.string()}, {"ENCORE_TLS_KEY_FILE", key.string()}});
  const auto servedName = [&] {
    return run("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
               " -servername localhost </dev/null | openssl x509 -noout -subject")
        .Output;
  };
  EXPECT_NE(servedName().find("CN = one"), std::string::npos);
  pointAt(two.Certificate, two.Key);
  EXPECT_TRUE(testing_support::waitUntil([&] { return servedName().find("CN = two") != std::string::npos; },
                                         std::chrono::seconds(10), std::chrono::milliseconds(200)));
  // Half a swap: the key no longer the certificate's.
  pointAt(one.Certificate, two.Key);
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return server.standardError().find("TLS: keeping the current certificate: ") != std::string::npos; },
      std::chrono::seconds(10), std::chrono::milliseconds(200)))
      << server.standardError();
  EXPECT_NE(servedName().find("CN = two"), std::string::npos);
}

// openssl s_client against the TLS port: ALPN http/1.1 chosen, h2 alone
// refused with no_application_protocol, TLS 1.1 refused, and a session
// resumed with its ticket on TLS 1.3 and 1.2, with ENCORE_TLS_TICKETS=off
// refusing resumption.
TEST(TlsClientTest, OpensslSeesTheProtocolsTheVersionsAndTheResumptionItIsOffered) {
  if (!installed("openssl")) GTEST_SKIP() << "openssl is not installed";
  TempDir dir;
  dir.writeFile("assets/music/a.mp3", "ID3");
  const testing_support::TestCertificates made(dir);
  const testing_support::CertificatePair pair = made.make("localhost");
  for (const char* tickets : {"on", "off"}) {
    SCOPED_TRACE(tickets);
    ServerProcess server(dir.path(), {{"ENCORE_TLS_CERT_FILE", pair.Certificate},
                                      {"ENCORE_TLS_KEY_FILE", pair.Key},
                                      {"ENCORE_TLS_TICKETS", tickets}});
    // Open a moment after the handshake, for the tickets that follow it.
    const auto client = [&](const std::string& options) {
      // Its errors (the alerts) are on standard error: joined to the output
      // inside the group, which run() leaves alone.
      return run("{ sleep 0.3 | openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) + " " + options +
                 " 2>&1; }")
          .Output;
    };
    EXPECT_NE(client("-alpn http/1.1").find("ALPN protocol: http/1.1"), std::string::npos);
    EXPECT_NE(client("-alpn h2").find("alert no application protocol"), std::string::npos);
    EXPECT_NE(client("-tls1_1").find("alert protocol version"), std::string::npos);
    for (const char* version : {"-tls1_3", "-tls1_2"}) {
      SCOPED_TRACE(version);
      const std::string session = dir.path() + "/session" + version;
      EXPECT_NE(client(std::string(version) + " -sess_out " + session).find("New, TLSv1."), std::string::npos);
      const std::string again = client(std::string(version) + " -sess_in " + session);
      EXPECT_NE(again.find(std::string_view(tickets) == "on" ? "Reused, TLSv1." : "New, TLSv1."), std::string::npos)
          << again.substr(0, 2000);
    }
  }
}

}  // namespace
}  // namespace encore
