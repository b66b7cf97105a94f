// The real encore binary on a loopback port: start-up, the health route, the
// router's fallbacks and the listener's own replies, byte for byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <vector>

#include "support/refused_heads.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/transport_suite.h"
#include "support/wait_until.h"

namespace encore {
namespace {

using testing_support::Client;
using testing_support::maskDate;
using testing_support::runToExit;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::Transport;
using testing_support::waitUntil;

// Checks the server process from outside: whole replies on kept-alive, pipelined and closing
// connections, failed starts, event-loop count and time limits. ServerTest gives each test a new
// process, while the start-up and limit tests launch their own with the environment they need.
// Client holds one connection open over several requests, whereas exchange sends a single request
// and returns the reply. Replies with a Date are masked first, so the constants here can be
// compared byte for byte.
const std::string kHealthReply =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Date: X\r\n"
    "Content-Length: 58\r\n\r\n"
    R"({"message":"Backend API service is running","status":"ok"})";

// Kept apart from the body because HEAD gets this head alone, with the Content-Length of 18 that
// "404 page not found" would have.
const std::string kNotFoundHead =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/plain\r\n"
    "Date: X\r\n"
    "Content-Length: 18\r\n\r\n";

// Over clear text and over TLS: the same bytes either way.
class ServerTest : public testing::TestWithParam<Transport> {
 protected:
  TempDir dir_;
  ServerProcess server_{dir_.path(), testing_support::overTransport(GetParam())};
};
ENCORE_OVER_BOTH_TRANSPORTS(ServerTest);

TEST_P(ServerTest, SuccessfulStartPrintsNothing) {
  // Anything the start writes comes before the first request's two
  // access-log lines, so waiting for those lines is waiting long enough.
  server_.exchange("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string output = server_.waitForOutputLines(2);
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 2) << output;
  for (size_t at = 0; at < output.size(); at = output.find('\n', at) + 1) {
    EXPECT_EQ(output.compare(at, 9, "[ENCORE] "), 0) << output;
  }
  // The fixture's directory has no assets, which --check warns of; the
  // start does not.
  EXPECT_EQ(server_.standardError(), "");

  // Nor of names that are no setting, which --check also warns of.
  ServerProcess misspelt(
      dir_.path(), testing_support::overTransport(GetParam(), {{"ENCORE_LOOP", "2"}, {"ENCORE_ACESS_LOG", "json"}}));
  misspelt.exchange("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(misspelt.waitForOutputLines(2).substr(0, 9), "[ENCORE] ");  // the text log: ignored, not guessed at
  EXPECT_EQ(misspelt.standardError(), "");
}

TEST_P(ServerTest, HealthAndNotFoundReplies) {
  const struct {
    const char* request;
    std::string want;
    bool head;
  } kCases[] = {
      {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", kHealthReply, false},
      {"GET /%68ealth HTTP/1.1\r\nHost: x\r\n\r\n", kHealthReply, false},
      {"GET /health?probe=1 HTTP/1.1\r\nHost: x\r\n\r\n", kHealthReply, false},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", kNotFoundHead + "404 page not found", false},
      {"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", kNotFoundHead + "404 page not found", false},
      {"get /health HTTP/1.1\r\nHost: x\r\n\r\n", kNotFoundHead + "404 page not found", false},
      {"GET //health HTTP/1.1\r\nHost: x\r\n\r\n", kNotFoundHead + "404 page not found", false},
      {"GET /Health HTTP/1.1\r\nHost: x\r\n\r\n", kNotFoundHead + "404 page not found", false},
      {"DELETE /health HTTP/1.1\r\nHost: x\r\n\r\n", kNotFoundHead + "404 page not found", false},
      {"HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n", kNotFoundHead, true},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: X\r\n\r\n", false},
  };
  // All on one keep-alive connection.
  Client client(server_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    client.send(c.request);
    EXPECT_EQ(maskDate(client.readReply(c.head)), c.want);
  }
  EXPECT_FALSE(client.closedByServer(std::chrono::milliseconds(50)));
}

TEST_P(ServerTest, PipelinedRequestsInOnePacket) {
  Client client(server_);
  client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(maskDate(client.readReply()), kHealthReply);
  EXPECT_EQ(maskDate(client.readReply()), kHealthReply);
}

TEST_P(ServerTest, Http10RepliesAndCloses) {
  std::string reply = server_.exchange("GET /health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(maskDate(reply),
            "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: X\r\nContent-Length: 58\r\n\r\n"
            R"({"message":"Backend API service is running","status":"ok"})");

  Client client(server_);
  client.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_NE(client.readReply().find("\r\nConnection: keep-alive\r\n"), std::string::npos);
  client.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(client.readReply().find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_TRUE(client.closedByServer());
}

TEST_P(ServerTest, UnreadBodyIsDrainedWhenSmallAndClosesWhenLarge) {
  Client client(server_);
  client.send("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'));
  EXPECT_EQ(maskDate(client.readReply()), kNotFoundHead + "404 page not found");
  client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(maskDate(client.readReply()), kHealthReply);

  Client large(server_);
  large.send("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + std::string(1000, 'x'));
  EXPECT_EQ(maskDate(large.readReply()),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: X\r\nContent-Length: 18\r\n"
            "Connection: close\r\n\r\n404 page not found");
  EXPECT_TRUE(large.closedByServer());
}

TEST_P(ServerTest, ServerErrorRepliesCloseTheConnection) {
  for (const auto& c : testing_support::refusedHeads()) {
    SCOPED_TRACE(c.Name);
    Client client(server_);
    client.send(c.Request + testing_support::kRequestAfterRefusal);
    EXPECT_EQ(client.readToClose(), c.Reply);
    EXPECT_TRUE(client.closedByServer(std::chrono::milliseconds(0))) << "the server kept the connection open";
  }
  // The process keeps serving, and none of these reached the router: the
  // only access-log lines are this request's two.
  EXPECT_EQ(maskDate(server_.exchange("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: X\r\nContent-Length: 58\r\n"
            "Connection: close\r\n\r\n"
            R"({"message":"Backend API service is running","status":"ok"})");
  const std::string output = server_.waitForOutputLines(2);
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 2) << output;
}

TEST_P(ServerTest, CurlFetchesHealth) {
  if (system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  const std::string url = GetParam() == Transport::Tls
                              ? "--cacert " + testing_support::testAuthorityFile() + " https://localhost:"
                              : std::string("http://127.0.0.1:");
  std::string command = "curl -s -i " + url + std::to_string(server_.port()) + "/health";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(maskDate(output), kHealthReply);
}

TEST(StartupTest, PortInUseWritesOneLineAndExitsWithOne) {
  TempDir dir;
  // Holds its port for the whole test, so the second start is bound to meet a busy one.
  ServerProcess first(dir.path());
  auto result = runToExit(dir.path(), {{"PORT", std::to_string(first.port())}});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(result.Output, "");
  // "YYYY/MM/DD HH:MM:SS Failed to start server:listen tcp :PORT: bind: ..."
  const std::string expected =
      " Failed to start server:listen tcp :" + std::to_string(first.port()) + ": bind: address already in use\n";
  // 19 characters of time stamp, then the message with its leading space. The size check keeps
  // substr in range and rules out a second line.
  ASSERT_EQ(result.Error.size(), 19 + expected.size()) << result.Error;
  EXPECT_EQ(result.Error.substr(19), expected);
  // Samples of the stamp's shape: index 4 is the slash after the year, index 13 the colon after
  // the hour.
  EXPECT_EQ(result.Error[4], '/');
  EXPECT_EQ(result.Error[13], ':');
}

TEST(StartupTest, UnusablePortFailsToStart) {
  TempDir dir;
  // Ports end at 65535. The reason after the port is left open in the check below.
  auto result = runToExit(dir.path(), {{"PORT", "99999"}});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_NE(result.Error.find("Failed to start server:listen tcp :99999: "), std::string::npos) << result.Error;
}

// A bad PORT is the listener's error, met as it listens: "listen tcp
// :<port>: ..."; every other setting names itself, its value and the rule.
struct StartFailure {
  std::map<std::string, std::string> environment;
  std::string error;
};
const StartFailure kUnusablePorts[] = {
    {{{"PORT", "127.0.0.1:9000"}},
     "Failed to start server:listen tcp :127.0.0.1:9000: only a port is accepted, not a host or address\n"},
    {{{"PORT", ":9000"}}, "Failed to start server:listen tcp ::9000: only a port is accepted, not a host or address\n"},
    {{{"PORT", "99999"}}, "Failed to start server:listen tcp :99999: invalid port 99999\n"},
    {{{"PORT", "not-a-port"}}, "Failed to start server:listen tcp :not-a-port: unknown port\n"},
};

TEST(StartupTest, ASettingThatCannotBeUsedWritesOneLineNamingItAndTheRule) {
  TempDir dir;
  const StartFailure kCases[] = {
      kUnusablePorts[0],
      kUnusablePorts[1],
      kUnusablePorts[2],
      kUnusablePorts[3],
      // The rule, not only what was wrong: above the longest limit, and
      // more decimals than a millisecond.
      {{{"ENCORE_IDLE_TIMEOUT_SECONDS", "86401"}},
       "Failed to start server:invalid ENCORE_IDLE_TIMEOUT_SECONDS \"86401\": want seconds above 0 and at most "
       "86400, with at most three decimals (30, 2.5)\n"},
      {{{"ENCORE_SEND_TIMEOUT_SECONDS", "0.0005"}},
       "Failed to start server:invalid ENCORE_SEND_TIMEOUT_SECONDS \"0.0005\": want seconds above 0 and at most "
       "86400, with at most three decimals (30, 2.5)\n"},
      // A URL is not taken for an IPv6 address without its brackets.
      {{{"ENCORE_ADMIN_ADDRESS", "http://127.0.0.1:9090"}},
       "Failed to start server:invalid ENCORE_ADMIN_ADDRESS \"http://127.0.0.1:9090\": want host:port, not a URL: "
       "leave out \"http://\"\n"},
      // A file the operator names must be there: no silent fallback.
      {{{"ENCORE_MIME_TYPES", "/nonexistent"}},
       "Failed to start server:invalid ENCORE_MIME_TYPES \"/nonexistent\": cannot read /nonexistent: No such file or "
       "directory\n"},
      {{{"ENCORE_MIME_GLOBS", "/"}},
       "Failed to start server:invalid ENCORE_MIME_GLOBS \"/\": cannot read /: not a regular file\n"},
      {{{"ENCORE_CORS_MAX_AGE_SECONDS", "0"}},
       "Failed to start server:invalid ENCORE_CORS_MAX_AGE_SECONDS \"0\": want whole seconds from 1 to 86400\n"},
      {{{"ENCORE_DRAIN_SECONDS", "0"}},
       "Failed to start server:invalid ENCORE_DRAIN_SECONDS \"0\": want whole seconds from 1 to 3600\n"},
      {{{"ENCORE_IO_URING", "yes"}}, "Failed to start server:invalid ENCORE_IO_URING \"yes\": want on or off\n"},
      {{{"ENCORE_LOOPS", "0"}},
       "Failed to start server:invalid ENCORE_LOOPS \"0\": want a whole number from 1 to 1024\n"},
      {{{"ENCORE_LOOPS", "all"}},
       "Failed to start server:invalid ENCORE_LOOPS \"all\": want a whole number from 1 to 1024\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.environment.begin()->first + "=" + c.environment.begin()->second);
    auto result = runToExit(dir.path(), c.environment);
    EXPECT_EQ(result.ExitStatus, 1);
    EXPECT_EQ(result.Output, "");
    ASSERT_GE(result.Error.size(), 20u) << result.Error;
    EXPECT_EQ(result.Error.substr(20), c.error);  // after "YYYY/MM/DD HH:MM:SS "
  }
}

// --check says of a bad PORT what the start says, word for word, and lists
// it after the other settings, since the start meets it last, as it listens.
TEST(CheckTest, APortThatCannotBeUsedReadsAsTheStartWouldSayIt) {
  TempDir dir;
  for (const auto& c : kUnusablePorts) {
    SCOPED_TRACE(c.environment.begin()->second);
    auto check = runToExit(dir.path(), c.environment, std::chrono::seconds(5), "", {"--check"});
    EXPECT_EQ(check.ExitStatus, 1);
    EXPECT_EQ(check.Output, "");
    const std::string message = c.error.substr(std::string_view("Failed to start server:").size());
    EXPECT_EQ(check.Error,
              "encore --check: " + message + "encore --check: 1 setting cannot be used: encore would not start\n");
  }
  std::map<std::string, std::string> both = kUnusablePorts[3].environment;
  both["ENCORE_LOOPS"] = "0";
  auto start = runToExit(dir.path(), both);
  auto check = runToExit(dir.path(), both, std::chrono::seconds(5), "", {"--check"});
  const std::string loops = "invalid ENCORE_LOOPS \"0\": want a whole number from 1 to 1024\n";
  ASSERT_GE(start.Error.size(), 20u) << start.Error;
  EXPECT_EQ(start.Error.substr(20), "Failed to start server:" + loops);
  EXPECT_EQ(check.Error, "encore --check: " + loops + "encore --check: listen tcp :not-a-port: unknown port\n" +
                             "encore --check: 2 settings cannot be used: encore would not start\n");
}

// What a start would serve, and a warning line each for what will make
// uploads fail: started from the wrong directory, encore serves all the
// same and answers every upload with 404, so the check is where that shows.
TEST(CheckTest, SaysWhatWouldBeServedAndWarnsOfMissingAssets) {
  const std::string head =
      std::string("would start: encore ") + ENCORE_VERSION + " \\(revision [^)]+\\) listening on :";
  {
    TempDir dir;
    dir.writeFile("assets/music/a.mp3", "ID3");
    dir.writeFile("assets/music/b.mp3", "ID3");
    dir.writeFile("assets/flag.mp3", "ID3");
    auto check = runToExit(dir.path(), {{"PORT", "0"}, {"ENCORE_LOOPS", "2"}, {"ENCORE_IO_URING", "off"}},
                           std::chrono::seconds(5), "", {"--check"});
    EXPECT_EQ(check.ExitStatus, 0) << check.Error;
    EXPECT_EQ(check.Error, "");
    const std::string first = check.Output.substr(0, check.Output.find('\n'));
    EXPECT_TRUE(std::regex_match(
        first, std::regex(head + R"(0 \(every local address, a port the kernel picks\); tls: off; event loops: 2; )"
                                 R"(io: plain system calls \(ENCORE_IO_URING=off\); assets/music: 2 tracks; )"
                                 R"(assets/flag\.mp3: readable)")))
        << first;
  }
  {
    TempDir dir;
    auto check = runToExit(dir.path(), {{"PORT", "0"}}, std::chrono::seconds(5), "", {"--check"});
    EXPECT_EQ(check.ExitStatus, 1);
    EXPECT_NE(check.Output.find("; assets/music: no track; assets/flag.mp3: not readable\n"), std::string::npos)
        << check.Output;
    const std::string where = " (working directory " + std::filesystem::canonical(dir.path()).string() + ")";
    EXPECT_EQ(check.Error, "encore --check: warning: no track (*.mp3) in assets/music" + where +
                               ": uploads get 404 {\"error\":\"No MP3 files found\"}\n"
                               "encore --check: warning: cannot open assets/flag.mp3: No such file or directory" +
                               where +
                               ": an upload of the calibration sequence gets an error instead of the special file\n"
                               "encore --check: the settings are usable, but not every upload can be answered\n");
  }
}

TEST(CheckTest, NamesThatAreNoSettingAreWarnedOfWithTheNearestSetting) {
  TempDir dir;
  dir.writeFile("assets/music/a.mp3", "ID3");
  dir.writeFile("assets/flag.mp3", "ID3");
  auto check =
      runToExit(dir.path(), {{"ENCORE_LOOP", "2"}, {"ENCORE_ACESS_LOG", "json"}, {"ENCORE_SHINY_NEW_THING", "on"}},
                std::chrono::seconds(5), "", {"--check"});
  // Warnings, not failures: a newer setting must not fail an older binary.
  EXPECT_EQ(check.ExitStatus, 0) << check.Error;
  const std::string ignored = std::string(" is not a setting of encore ") + ENCORE_VERSION + " and is ignored";
  // In the environment's order, which puts the test's own variables last in
  // the order of their names.
  EXPECT_EQ(check.Error, "encore --check: warning: ENCORE_ACESS_LOG" + ignored +
                             ": did you mean ENCORE_ACCESS_LOG?\n"
                             "encore --check: warning: ENCORE_LOOP" +
                             ignored +
                             ": did you mean ENCORE_LOOPS?\n"
                             "encore --check: warning: ENCORE_SHINY_NEW_THING" +
                             ignored + " (encore --help lists the settings)\n");
}

TEST(CheckTest, ChecksTheSettingsAndTheAssetsWithoutListening) {
  TempDir dir;
  dir.writeFile("assets/music/a.mp3", "ID3");
  dir.writeFile("assets/flag.mp3", "ID3");
  // The port is taken: a check that listened would fail to.
  ServerProcess holder(dir.path());
  const std::string port = std::to_string(holder.port());
  auto usable = runToExit(dir.path(), {{"PORT", port}}, std::chrono::seconds(5), "", {"--check"});
  EXPECT_EQ(usable.ExitStatus, 0) << usable.Error;
  EXPECT_EQ(usable.Error, "");
  EXPECT_NE(usable.Output.find(") listening on :" + port + " (every local address); tls: off; "), std::string::npos)
      << usable.Output;
  EXPECT_TRUE(usable.Output.ends_with("\nencore --check: the settings are usable and the assets answer every upload\n"))
      << usable.Output;

  auto unusable = runToExit(dir.path(), {{"ENCORE_LOOPS", "0"}, {"ENCORE_IO_URING", "yes"}}, std::chrono::seconds(5),
                            "", {"--check"});
  EXPECT_EQ(unusable.ExitStatus, 1);
  EXPECT_EQ(unusable.Output, "");
  EXPECT_EQ(unusable.Error,
            "encore --check: invalid ENCORE_IO_URING \"yes\": want on or off\n"
            "encore --check: invalid ENCORE_LOOPS \"0\": want a whole number from 1 to 1024\n"
            "encore --check: 2 settings cannot be used: encore would not start\n");
}

// Each event loop has an epoll set of its own, and nothing else in the
// process has one.
size_t epollSetsOf(pid_t pid) {
  // Counts the links under /proc that point to an epoll object. The error_code overloads matter
  // because a descriptor can vanish between the listing and the read; its link then reads as an
  // empty path and adds 0.
  size_t count = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    count += std::filesystem::read_symlink(entry.path(), ignored) == "anon_inode:[eventpoll]";
  }
  return count;
}

TEST(StartupTest, EncoreLoopsSetsTheNumberOfEventLoops) {
  TempDir dir;
  for (int loops : {1, 3}) {
    SCOPED_TRACE(loops);
    ServerProcess server(dir.path(), {{"ENCORE_LOOPS", std::to_string(loops)}});
    // Polls for up to five seconds, as the loops need not all exist when the server first answers.
    // Equality means that too many loops fail as well.
    EXPECT_TRUE(
        waitUntil([&] { return epollSetsOf(server.pid()) == static_cast<size_t>(loops); }, std::chrono::seconds(5)))
        << epollSetsOf(server.pid());
    // Whatever their number, the loops serve every client.
    for (int i = 0; i < 4; ++i) {
      // A new connection each time, since a kept one would stay with the loop that has it.
      Client client(server.port());
      client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(maskDate(client.readReply()), kHealthReply);
    }
  }
}

class ConnectionLimitsTest : public testing::TestWithParam<Transport> {};
ENCORE_OVER_BOTH_TRANSPORTS(ConnectionLimitsTest);

TEST_P(ConnectionLimitsTest, WaitingConnectionsAreClosedOnlyWhenALimitIsSet) {
  TempDir dir;
  ServerProcess limited(
      dir.path(), testing_support::overTransport(
                      GetParam(), {{"ENCORE_HEAD_TIMEOUT_SECONDS", "0.2"}, {"ENCORE_IDLE_TIMEOUT_SECONDS", "0.3"}}));
  testing_support::Client idle(limited);
  testing_support::Client halfHead(limited);
  halfHead.send("GET /health HTTP/1.1\r\nHost: a\r\n");
  testing_support::Client served(limited);
  served.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(maskDate(served.readReply()), kHealthReply);
  EXPECT_TRUE(idle.closedByServer(std::chrono::seconds(5)));
  EXPECT_TRUE(halfHead.closedByServer(std::chrono::seconds(5)));
  EXPECT_EQ(halfHead.readToClose(), "");                        // no reply: the head never came whole
  EXPECT_TRUE(served.closedByServer(std::chrono::seconds(5)));  // idle after its reply

  // Without limits the same connections are still open, and usable.
  ServerProcess unlimited(dir.path(), testing_support::overTransport(GetParam()));
  testing_support::Client waiting(unlimited);
  waiting.send("GET /health HTTP/1.1\r\n");
  EXPECT_FALSE(waiting.closedByServer(std::chrono::milliseconds(600)));
  waiting.send("Host: a\r\n\r\n");
  EXPECT_EQ(maskDate(waiting.readReply()), kHealthReply);
}

// Tries to bind the port and releases it again before returning, so that the server can take it.
bool portIsFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the address is INADDR_ANY and the probe covers all local IPv4 addresses.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  int on = 1;
  // Without this, connections of an earlier server still in TIME_WAIT could make the port look
  // busy.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

TEST(StartupTest, EmptyPortMeans8080) {
  // The port is fixed here, not picked by the system, so another program on the machine may hold
  // it; that is a reason to skip, not to fail.
  if (!portIsFree(8080)) GTEST_SKIP() << "port 8080 is busy on this machine";
  TempDir dir;
  ServerProcess server(dir.path(), {{"PORT", ""}});
  EXPECT_EQ(server.port(), 8080);
  EXPECT_EQ(maskDate(server.exchange("GET /health HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: X\r\nContent-Length: 58\r\n\r\n"
            R"({"message":"Backend API service is running","status":"ok"})");
}

}  // namespace
}  // namespace encore
