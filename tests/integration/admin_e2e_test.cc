// The admin listener against the real binary: off unless asked for, a bad
// address refused at start, counters that add up to what clients did, and
// readiness that follows the assets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "admin/admin_listener.h"
#include "metrics/calibration.h"
#include "metrics/metrics_format.h"
#include "support/process_sockets.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"
#include "support/wait_until.h"

namespace encore {
namespace {

using namespace std::chrono_literals;
using testing_support::Client;
using testing_support::ServerProcess;
using testing_support::TempDir;

std::string post(const std::string& body, const std::string& extraHeaders = "") {
  return "POST / HTTP/1.1\r\nHost: x\r\n" + extraHeaders + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string encodedUpload(std::vector<ActionRecord> actions) {
  MetricsData metrics;
  metrics.Actions = std::move(actions);
  metrics.Header.ActionCount = static_cast<uint32_t>(metrics.Actions.size());
  return encodeMetrics(metrics);
}

std::string bodyOf(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

using testing_support::linesStartingWith;

// A server with the admin listener on 127.0.0.1 at a port the kernel picks.
class AdminTest : public testing::Test {
 protected:
  void start() {
    server_ = std::make_unique<ServerProcess>(
        dir_.path(), std::map<std::string, std::string>{{"ENCORE_ADMIN_ADDRESS", "127.0.0.1:0"}});
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return testing_support::boundListeningPortOf(server_->pid()).has_value(); }, 5s));
    adminPort_ = *testing_support::boundListeningPortOf(server_->pid());
  }
  std::string admin(const std::string& path, const std::string& method = "GET") {
    Client client(adminPort_);
    client.send(method + " " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string reply = client.readReply(method == "HEAD");
    // A body after a HEAD reply's head would show here.
    if (method == "HEAD") reply += client.readBytes(1, std::chrono::milliseconds(200));
    return reply;
  }
  std::string metrics() { return bodyOf(admin("/metrics")); }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  int adminPort_ = 0;
};

// Connections to the admin port that send nothing, half a head, or nothing
// after a request are closed by the head and idle limits; and the port
// holds at most its share of connections, however many a client opens.
TEST(AdminLimitsTest, WaitingConnectionsTimeOutAndTheNumberOfConnectionsIsCapped) {
  const auto adminPortOf = [](const ServerProcess& server) {
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return testing_support::boundListeningPortOf(server.pid()).has_value(); }, 5s));
    return testing_support::boundListeningPortOf(server.pid()).value_or(0);
  };
  const auto ready = [](Client& client) {
    client.send("GET /ready HTTP/1.1\r\nHost: x\r\n\r\n");
    return client.readReply().starts_with("HTTP/1.1 ");  // answered: 503 without the assets
  };
  for (const char* ring : {"on", "off"}) {
    SCOPED_TRACE(ring);
    TempDir dir;
    {
      ServerProcess server(dir.path(), {{"ENCORE_ADMIN_ADDRESS", "127.0.0.1:0"},
                                        {"ENCORE_HEAD_TIMEOUT_SECONDS", "1"},
                                        {"ENCORE_IDLE_TIMEOUT_SECONDS", "1"},
                                        {"ENCORE_IO_URING", ring}});
      const int adminPort = adminPortOf(server);
      Client silent(adminPort), halfHead(adminPort), served(adminPort);
      halfHead.send("GET /metrics HTTP/1.1\r\nHo");
      EXPECT_TRUE(ready(served));
      EXPECT_TRUE(silent.closedByServer(4s));
      EXPECT_TRUE(halfHead.closedByServer(4s));
      EXPECT_TRUE(served.closedByServer(4s));
    }
    // Without limits of the service's, the port's own are long: the
    // connections held stay, and the cap is what refuses the next.
    ServerProcess server(dir.path(), {{"ENCORE_ADMIN_ADDRESS", "127.0.0.1:0"}, {"ENCORE_IO_URING", ring}});
    const int adminPort = adminPortOf(server);
    std::vector<std::unique_ptr<Client>> held;
    for (unsigned i = 0; i < kAdminConnections; ++i) {
      held.push_back(std::make_unique<Client>(adminPort));
      ASSERT_TRUE(ready(*held.back()));  // in once answered
    }
    Client refused(adminPort);
    EXPECT_TRUE(refused.closedByServer(2s));
    // One that leaves makes room for the next.
    held.pop_back();
    EXPECT_TRUE(testing_support::waitUntil(
        [&] {
          Client next(adminPort);
          return ready(next);
        },
        5s));
  }
}

TEST(AdminOffTest, NoSecondSocketAndABadAddressIsAStartFailure) {
  TempDir dir;
  {
    ServerProcess server(dir.path());
    int listening = 0;
    for (const auto& socket : testing_support::tcpSocketsOf(server.pid())) listening += socket.Listening ? 1 : 0;
    EXPECT_EQ(listening, 1);
  }
  const struct {
    std::string value;
    std::string error;
  } kCases[] = {
      {"9090", "invalid ENCORE_ADMIN_ADDRESS \"9090\": want host:port or :port, such as 127.0.0.1:9090 or :9090"},
      {"127.0.0.1:99999",
       "invalid ENCORE_ADMIN_ADDRESS \"127.0.0.1:99999\": the port after the last \":\" must be a number from 0 to "
       "65535, not \"99999\""},
      {"no-such-host.invalid:9090",
       "admin listener: listen tcp no-such-host.invalid:9090: lookup no-such-host.invalid: "},
  };
  for (const auto& c : kCases) {
    auto result = testing_support::runToExit(dir.path(), {{"PORT", "0"}, {"ENCORE_ADMIN_ADDRESS", c.value}});
    EXPECT_EQ(result.ExitStatus, 1) << c.value;
    EXPECT_EQ(result.Output, "");
    EXPECT_NE(result.Error.find("Failed to start server:" + c.error), std::string::npos) << result.Error;
  }
}

TEST_F(AdminTest, CountersAddUpToWhatClientsDid) {
  dir_.writeFile("assets/music/track.mp3", "ID3" + std::string(997, 'x'));
  dir_.writeFile("assets/flag.mp3", "ID3flag");
  start();
  Client client(server_->port());
  auto exchange = [&](const std::string& request) {
    client.send(request);
    return client.readReply();
  };

  EXPECT_EQ(exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\n").substr(0, 12), "HTTP/1.1 200");
  const std::string decoded = encodedUpload({{1, 2, 3}});
  const std::string calibration = encodedUpload(computeMetricsBaseline());
  EXPECT_EQ(exchange(post(decoded)).substr(0, 12), "HTTP/1.1 200");  // decoded
  EXPECT_EQ(exchange(post("abc")).substr(0, 12), "HTTP/1.1 200");    // malformed
  EXPECT_EQ(exchange(post("")).substr(0, 12), "HTTP/1.1 200");       // empty
  EXPECT_EQ(exchange(post(calibration)).substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(exchange(post("", "Range: bytes=0-9\r\n")).substr(0, 12), "HTTP/1.1 206");
  EXPECT_EQ(exchange(post("", "Range: bytes=0-1,5-6\r\n")).substr(0, 12), "HTTP/1.1 206");
  EXPECT_EQ(exchange(post("", "Range: bytes=5000-\r\n")).substr(0, 12), "HTTP/1.1 416");
  EXPECT_EQ(exchange("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n").substr(0, 12), "HTTP/1.1 404");
  // The body is refused unread, and the connection with it.
  EXPECT_EQ(server_->exchange("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n").substr(0, 12),
            "HTTP/1.1 413");
  EXPECT_EQ(server_->exchange("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n").substr(0, 12),
            "HTTP/1.1 400");

  // The keep-alive client is still open and waits for its next request.
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return linesStartingWith(metrics(), "encore_open_connections") == "encore_open_connections 1\n"; }, 5s));
  const std::string page = metrics();
  EXPECT_EQ(linesStartingWith(page, "encore_idle_connections"), "encore_idle_connections 1\n");
  EXPECT_EQ(linesStartingWith(page, "encore_uploads_total"),
            "encore_uploads_total{outcome=\"decoded\"} 2\n"
            "encore_uploads_total{outcome=\"malformed\"} 1\n"
            "encore_uploads_total{outcome=\"empty\"} 4\n"
            "encore_uploads_total{outcome=\"too_large\"} 1\n"
            "encore_uploads_total{outcome=\"unreadable\"} 1\n");
  EXPECT_EQ(linesStartingWith(page, "encore_calibration_matches_total"), "encore_calibration_matches_total 1\n");
  EXPECT_EQ(linesStartingWith(page, "encore_tracks_served_total"), "encore_tracks_served_total 6\n");
  EXPECT_EQ(linesStartingWith(page, "encore_ranges_total"),
            "encore_ranges_total{kind=\"single\"} 1\n"
            "encore_ranges_total{kind=\"multiple\"} 1\n"
            "encore_ranges_total{kind=\"not_satisfiable\"} 1\n");
  EXPECT_EQ(linesStartingWith(page, "encore_requests_total"),
            "encore_requests_total{route=\"health\",code=\"200\"} 1\n"
            "encore_requests_total{route=\"upload\",code=\"200\"} 4\n"
            "encore_requests_total{route=\"upload\",code=\"206\"} 2\n"
            "encore_requests_total{route=\"upload\",code=\"400\"} 1\n"
            "encore_requests_total{route=\"upload\",code=\"413\"} 1\n"
            "encore_requests_total{route=\"upload\",code=\"416\"} 1\n"
            "encore_requests_total{route=\"other\",code=\"404\"} 1\n");
  EXPECT_EQ(linesStartingWith(page, "encore_request_duration_seconds_count"),
            "encore_request_duration_seconds_count{route=\"health\"} 1\n"
            "encore_request_duration_seconds_count{route=\"upload\"} 9\n"
            "encore_request_duration_seconds_count{route=\"other\"} 1\n");
  EXPECT_EQ(linesStartingWith(page, "encore_accept_errors_total"), "encore_accept_errors_total 0\n");
  // The bodies read: not the refused one, and none of the one that failed.
  EXPECT_EQ(linesStartingWith(page, "encore_request_body_bytes_total"),
            "encore_request_body_bytes_total " + std::to_string(decoded.size() + 3 + calibration.size()) + "\n");
  // The revision is whatever the tree was configured from: a commit, or
  // "unknown" outside a checkout.
  EXPECT_THAT(linesStartingWith(page, "encore_build_info"),
              testing::MatchesRegex("encore_build_info\\{version=\"0\\.9\\.0\",revision=\"[0-9a-z.-]+\"\\} 1\n"));
  for (const char* name :
       {"process_cpu_seconds_total ", "process_open_fds ", "process_max_fds ", "process_virtual_memory_bytes ",
        "process_resident_memory_bytes ", "process_start_time_seconds "}) {
    EXPECT_NE(linesStartingWith(page, name), "") << name;
  }
  EXPECT_EQ(page.find("encore_process_"), std::string::npos);
  // The admin listener's own requests are neither counted nor logged.
  EXPECT_EQ(page.find("route=\"other\",code=\"200\""), std::string::npos);
  EXPECT_EQ(server_->waitForOutputLines(22).find("/metrics"), std::string::npos);
}

TEST_F(AdminTest, ARequestIsInFlightUntilItsHandlerReturns) {
  dir_.writeFile("assets/music/track.mp3", "ID3" + std::string(997, 'x'));
  start();
  auto inFlight = [&] { return linesStartingWith(metrics(), "encore_requests_in_flight"); };
  EXPECT_EQ(inFlight(), "encore_requests_in_flight 0\n");

  // The upload handler waits for a body that its client holds back until
  // "100 Continue". (A small body sent along is gathered before the
  // handler starts.)
  Client client(server_->port());
  client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(testing_support::waitUntil([&] { return inFlight() == "encore_requests_in_flight 1\n"; }, 5s));
  EXPECT_EQ(client.readReply(), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("abcdef");
  EXPECT_EQ(client.readReply().substr(0, 12), "HTTP/1.1 200");
  EXPECT_TRUE(testing_support::waitUntil([&] { return inFlight() == "encore_requests_in_flight 0\n"; }, 5s));
}

TEST_F(AdminTest, ReadyFollowsTheAssetsHeadDropsTheBodyAndEverythingElseIsNotFound) {
  start();
  const std::string notReady =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 42\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Date: X\r\n\r\nno track in assets/music: uploads get 404\n";
  EXPECT_EQ(testing_support::maskDate(admin("/ready")), notReady);
  EXPECT_EQ(testing_support::maskDate(admin("/ready", "HEAD")), notReady.substr(0, notReady.find("\r\n\r\n") + 4));

  dir_.writeFile("assets/music/track.mp3", "ID3");
  dir_.writeFile("assets/flag.mp3", "ID3");
  // The answer is kept for a second.
  EXPECT_TRUE(testing_support::waitUntil([&] { return bodyOf(admin("/ready")) == "ready\n"; }, 5s, 100ms));
  EXPECT_EQ(testing_support::maskDate(admin("/health")),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 19\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Date: X\r\n\r\n404 page not found\n");
  EXPECT_EQ(testing_support::maskDate(admin("/ready", "HEAD")),
            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Date: X\r\n\r\n");

  // The page goes out with its length, not chunked; HEAD gets that head and
  // no body.
  const std::string page = admin("/metrics");
  EXPECT_NE(page.find("\r\nContent-Length: " + std::to_string(bodyOf(page).size()) + "\r\n"), std::string::npos);
  const std::string head = admin("/metrics", "HEAD");
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
  const size_t length = head.find("Content-Length: ");
  ASSERT_NE(length, std::string::npos);
  EXPECT_GT(std::stoul(head.substr(length + 16)), 1000u);
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

// Uploads that fail for want of descriptors make the service not ready,
// even when readiness's own look at the disk finds one free, until a
// second passes without such a failure.
TEST_F(AdminTest, ReadyIsNotWhileUploadsFailForWantOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "leaves no descriptor, which a sanitizer runtime also needs";
#endif
  dir_.writeFile("assets/music/track.mp3", "ID3");
  dir_.writeFile("assets/flag.mp3", "ID3");
  start();
  // Both connections are accepted while descriptors are to spare.
  Client service(server_->port());
  service.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(service.readReply().substr(0, 15), "HTTP/1.1 200 OK");
  Client probe(adminPort_);
  probe.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(probe.readReply().substr(0, 15), "HTTP/1.1 200 OK");
  {
    testing_support::DescriptorsWithheld withheld(server_->pid());
    ASSERT_TRUE(withheld.ok());
    service.send(post(""));
    EXPECT_EQ(service.readReply().substr(0, 12), "HTTP/1.1 500");
  }

  const std::string ready = "GET /ready HTTP/1.1\r\nHost: x\r\n\r\n";
  probe.send(ready);
  EXPECT_EQ(bodyOf(probe.readReply()), "out of file descriptors: connections and uploads fail\n");
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        probe.send(ready);
        return bodyOf(probe.readReply()) == "ready\n";
      },
      5s, 100ms));
  const std::string page = metrics();
  EXPECT_NE(page.find("\nencore_descriptor_shortages_total "), std::string::npos);
  EXPECT_EQ(page.find("\nencore_descriptor_shortages_total 0\n"), std::string::npos);
}

// The music watch against the binary: every upload gets a track of the
// directory as it is when the upload arrives, the listing is read once per
// change and not per upload, and a value that is neither on nor off stops
// the start.
TEST(MusicWatchE2eTest, UploadsSeeEveryChangeAndTheListingIsReadOncePerChange) {
  TempDir dir;
  dir.writeFile("lib1/a.mp3", "ID3 a");
  dir.writeFile("lib2/c.mp3", "ID3 c");
  dir.makeDirectory("assets");
  dir.makeSymlink("../lib1", "assets/music");
  for (const char* watch : {"on", "off"}) {
    SCOPED_TRACE(watch);
    ::unlink(dir.pathOf("assets/music").c_str());
    dir.makeSymlink("../lib1", "assets/music");
    ServerProcess server(
        dir.path(), {{"ENCORE_ADMIN_ADDRESS", "127.0.0.1:0"}, {"ENCORE_MUSIC_WATCH", watch}, {"ENCORE_LOOPS", "1"}});
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return testing_support::boundListeningPortOf(server.pid()).has_value(); }, 5s));
    const int adminPort = *testing_support::boundListeningPortOf(server.pid());
    Client client(server);
    const auto upload = [&] {
      client.send(post(""));
      return bodyOf(client.readReply());
    };
    const auto listings = [&] {
      Client admin(adminPort);
      admin.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
      return linesStartingWith(bodyOf(admin.readReply()), "encore_music_listings_total");
    };
    const bool on = std::string_view(watch) == "on";
    const auto expected = [&](int changes, int uploads) {
      return "encore_music_listings_total " + std::to_string(on ? changes : uploads) + "\n";
    };

    for (int i = 0; i < 3; ++i) EXPECT_EQ(upload(), "ID3 a");
    EXPECT_EQ(listings(), expected(1, 3));
    // A track in, the old one out, behind the link.
    dir.writeFile("lib1/b.mp3", "ID3 b");
    ::unlink(dir.pathOf("lib1/a.mp3").c_str());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(upload(), "ID3 b");
    EXPECT_EQ(listings(), expected(2, 6));
    // The link re-pointed in one rename, as ln -sfn does.
    dir.makeSymlink("../lib2", "assets/next");
    ASSERT_EQ(::rename(dir.pathOf("assets/next").c_str(), dir.pathOf("assets/music").c_str()), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(upload(), "ID3 c");
    EXPECT_EQ(listings(), expected(3, 9));
    // A file of another kind changes nothing.
    dir.writeFile("lib2/notes.txt");
    EXPECT_EQ(upload(), "ID3 c");
    EXPECT_EQ(listings(), expected(3, 10));
    // Restored for the next round.
    dir.writeFile("lib1/a.mp3", "ID3 a");
    ::unlink(dir.pathOf("lib1/b.mp3").c_str());
  }

  auto refused = testing_support::runToExit(dir.path(), {{"PORT", "0"}, {"ENCORE_MUSIC_WATCH", "yes"}});
  EXPECT_EQ(refused.ExitStatus, 1);
  EXPECT_NE(refused.Error.find("Failed to start server:invalid ENCORE_MUSIC_WATCH \"yes\": want on or off\n"),
            std::string::npos)
      << refused.Error;
}

}  // namespace
}  // namespace encore
