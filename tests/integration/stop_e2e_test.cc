// How the service ends: a stop signal ends it at once, PID 1 of a container
// included, and with a drain the requests in flight finish first while
// /ready on the admin listener fails. SIGHUP and SIGUSR1 are not taken by
// the service: they end it as they end any process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process_sockets.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/transport_suite.h"
#include "support/wait_until.h"

namespace encore {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::Client;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::Transport;

// The exit status of child `pid` once it has ended, if it ends in time.
std::optional<int> exitWithin(pid_t pid, milliseconds timeout) {
  std::optional<int> status;
  testing_support::waitUntil(
      [&] {
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) != pid) return false;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
        return true;
      },
      timeout, milliseconds(5));
  return status;
}

bool refusesConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
  ::close(fd);
  return refused;
}

// SIGTERM and SIGINT are the stop signals. There is no reload: SIGHUP (a log
// rotation's `kill -HUP`) and SIGUSR1 end the service by their default
// action, as the documentation warns, and nothing is written either way. A
// handler, or a mask that a thread of the service set, would show here as a
// service still serving.
TEST(StopTest, StopSignalsAndHangupEndTheServiceAtOnce) {
  TempDir dir;
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
    SCOPED_TRACE(signal);
    ServerProcess server(dir.path());
    ::kill(server.pid(), signal);
    EXPECT_EQ(exitWithin(server.pid(), seconds(3)), -signal);
    EXPECT_EQ(server.standardOutput(), "");
    EXPECT_EQ(server.standardError(), "");
  }
}

TEST(StopTest, AsPidOneOfAContainerTheServiceStillStops) {
  TempDir dir;
  // unshare forks encore as PID 1 of a new PID namespace, the way a
  // container without an init runs it; the kernel drops signals whose
  // action is the default for such a process.
  // Everything the child needs is made before the fork: between fork and
  // exec it only makes system calls.
  const std::string binary = testing_support::encoreBinary();
  std::vector<std::string> environment = {"PORT=0"};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::string_view(*variable).rfind("PORT=", 0) != 0) environment.emplace_back(*variable);
  }
  std::vector<char*> envp;
  for (auto& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  const char* argv[] = {"unshare", "--pid", "--fork", binary.c_str(), nullptr};
  pid_t unshare = ::fork();
  if (unshare == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDOUT_FILENO);
    ::dup2(quiet, STDERR_FILENO);
    ::execve("/usr/bin/unshare", const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  ASSERT_GT(unshare, 0);
  pid_t encore = 0;
  std::optional<int> port;
  testing_support::waitUntil(
      [&] {
        std::ifstream children("/proc/" + std::to_string(unshare) + "/task/" + std::to_string(unshare) + "/children");
        if (encore == 0 && !(children >> encore)) return false;
        port = testing_support::listeningPortOf(encore);
        return port.has_value();
      },
      seconds(10), milliseconds(2));
  if (!port) {
    ::kill(unshare, SIGKILL);
    auto status = exitWithin(unshare, seconds(5));
    GTEST_SKIP() << "no new PID namespace here (unshare ended with " << status.value_or(-1) << ")";
  }
  std::ifstream statusFile("/proc/" + std::to_string(encore) + "/status");
  std::string line;
  while (std::getline(statusFile, line) && line.rfind("NSpid:", 0) != 0) {
  }
  EXPECT_EQ(line.substr(line.find_last_of(" \t") + 1), "1") << line;  // PID 1 inside

  Client client(*port);
  client.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(client.readReply().find("200 OK"), std::string::npos);
  ::kill(encore, SIGTERM);
  // As PID 1 it exits with 128 + the signal; unshare passes that on.
  EXPECT_EQ(exitWithin(unshare, seconds(3)), 128 + SIGTERM);
}

TEST(StopTest, DrainLetsTheRequestInFlightFinishAndRefusesNewOnes) {
  TempDir dir;
  constexpr size_t kTrackSize = 8 * 1024 * 1024;
  dir.writeFile("assets/music/long.mp3", std::string(kTrackSize, 'x'));
  ServerProcess server(dir.path(), {{"ENCORE_DRAIN_SECONDS", "20"}});
  const int port = server.port();

  // A download that cannot finish before the signal: the client reads
  // nothing until then, so the server waits on a full socket.
  Client downloader(port);
  downloader.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
  std::string start = downloader.readBytes(1);
  ASSERT_EQ(start, "H");
  Client idle(port);
  idle.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(idle.readReply().find("200 OK"), std::string::npos);

  ::kill(server.pid(), SIGTERM);
  EXPECT_TRUE(testing_support::waitUntil([&] { return refusesConnections(port); }, seconds(3), milliseconds(5)));
  EXPECT_TRUE(idle.closedByServer(seconds(3)));  // waiting, not in flight: closed at once

  std::string reply = start + downloader.readToClose(seconds(20));
  const size_t bodyStart = reply.find("\r\n\r\n");
  ASSERT_NE(bodyStart, std::string::npos);
  EXPECT_EQ(reply.size() - bodyStart - 4, kTrackSize);
  EXPECT_EQ(exitWithin(server.pid(), seconds(10)), 0);
  // Both requests left their two lines; the download's came after the signal.
  const std::string log = server.standardOutput();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
  EXPECT_NE(log.find("POST     \"/\""), std::string::npos) << log;
}

// A download that cannot finish: its client reads one byte and no more.
struct StuckDownload {
  explicit StuckDownload(const ServerProcess& server) : client(server) {
    client.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
    started = client.readBytes(1) == "H";
  }
  Client client;
  bool started = false;
};

// The drain whether the service's port speaks clear text or TLS (the admin
// listener speaks clear text either way).
class DrainTest : public testing::TestWithParam<Transport> {};
ENCORE_OVER_BOTH_TRANSPORTS(DrainTest);

TEST_P(DrainTest, ReadyAnswers503DrainingFromTheSignalWhileTheDrainLasts) {
  TempDir dir;
  constexpr size_t kTrackSize = 8 * 1024 * 1024;
  dir.writeFile("assets/music/long.mp3", std::string(kTrackSize, 'x'));
  dir.writeFile("assets/flag.mp3", "ID3");
  ServerProcess server(dir.path(),
                       testing_support::overTransport(
                           GetParam(), {{"ENCORE_DRAIN_SECONDS", "20"}, {"ENCORE_ADMIN_ADDRESS", "127.0.0.1:0"}}));
  // The admin listener listens before the service's port does.
  const auto adminPort = testing_support::boundListeningPortOf(server.pid());
  ASSERT_TRUE(adminPort);
  auto ready = [&](const std::string& method) {
    Client client(*adminPort);
    client.send(method + " /ready HTTP/1.1\r\nHost: x\r\n\r\n");
    return testing_support::maskDate(client.readReply(method == "HEAD"));
  };
  // Ready, and that answer kept for a second.
  EXPECT_EQ(ready("GET"),
            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain; charset=utf-8\r\nDate: X\r\n\r\n"
            "ready\n");
  StuckDownload download(server);
  ASSERT_TRUE(download.started);

  ::kill(server.pid(), SIGTERM);
  // Readiness fails before the port stops listening, without waiting for
  // the kept answer to expire.
  ASSERT_TRUE(
      testing_support::waitUntil([&] { return refusesConnections(server.port()); }, seconds(3), milliseconds(5)));
  const std::string draining =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 9\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Date: X\r\n\r\ndraining\n";
  EXPECT_EQ(ready("GET"), draining);
  EXPECT_EQ(ready("HEAD"), draining.substr(0, draining.find("\r\n\r\n") + 4));

  // The download was still in flight all along: it finishes whole, and
  // then the process exits.
  const std::string rest = download.client.readToClose(seconds(20));
  const size_t bodyStart = rest.find("\r\n\r\n");
  ASSERT_NE(bodyStart, std::string::npos);
  EXPECT_EQ(rest.size() - bodyStart - 4, kTrackSize);
  EXPECT_EQ(exitWithin(server.pid(), seconds(10)), 0);
}

// A request whose head came before the signal is still served, and its
// reply says it is the last ("Connection: close"); then, over TLS,
// close_notify, and the close. A connection at rest is closed at once, over
// TLS after close_notify. Neither end is a reset, and both requests are
// logged.
TEST_P(DrainTest, ARequestInFlightIsAnsweredAsTheLastAndARestingConnectionCloses) {
  TempDir dir;
  dir.writeFile("assets/music/a.mp3", "ID3track");
  ServerProcess server(dir.path(), testing_support::overTransport(GetParam(), {{"ENCORE_DRAIN_SECONDS", "20"}}));
  Client resting(server);
  resting.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(resting.readReply().substr(0, 17), "HTTP/1.1 200 OK\r\n");
  Client uploading(server);
  uploading.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n");
  // The head has been read once the socket holds nothing unread.
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        auto connection = testing_support::acceptedConnection(server.pid(), server.port(), uploading.localPort());
        return connection && connection->UnreadBytes == 0;
      },
      seconds(5)));

  ::kill(server.pid(), SIGTERM);
  ASSERT_TRUE(
      testing_support::waitUntil([&] { return refusesConnections(server.port()); }, seconds(3), milliseconds(5)));
  EXPECT_TRUE(resting.closedByServer(seconds(3)));
  EXPECT_EQ(resting.endError(), 0);
  EXPECT_EQ(resting.closeNotifyReceived(), GetParam() == Transport::Tls);

  uploading.send("hello");
  const std::string reply = uploading.readToClose(seconds(5));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nID3track")) << reply;
  EXPECT_TRUE(uploading.closedByServer(milliseconds(0)));
  EXPECT_EQ(uploading.endError(), 0);
  EXPECT_EQ(uploading.closeNotifyReceived(), GetParam() == Transport::Tls);
  EXPECT_EQ(exitWithin(server.pid(), seconds(10)), 0);
  const std::string log = server.standardOutput();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
}

TEST(StopTest, TheDrainsEndCutsOffWhatIsInFlightAndStillLogsIt) {
  TempDir dir;
  dir.writeFile("assets/music/long.mp3", std::string(8 * 1024 * 1024, 'x'));
  ServerProcess server(dir.path(), {{"ENCORE_DRAIN_SECONDS", "1"}});
  StuckDownload download(server);
  ASSERT_TRUE(download.started);

  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(exitWithin(server.pid(), seconds(5)), 0);
  // The download was cut off, and still has its two lines.
  const std::string log = server.standardOutput();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find("POST     \"/\""), std::string::npos) << log;
}

TEST(StopTest, ASecondStopSignalEndsADrainAtOnce) {
  TempDir dir;
  dir.writeFile("assets/music/long.mp3", std::string(8 * 1024 * 1024, 'x'));
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ServerProcess server(dir.path(), {{"ENCORE_DRAIN_SECONDS", "60"}});
    StuckDownload download(server);
    ASSERT_TRUE(download.started);
    ::kill(server.pid(), SIGTERM);
    // The first signal has been taken once the socket stops listening.
    ASSERT_TRUE(
        testing_support::waitUntil([&] { return refusesConnections(server.port()); }, seconds(3), milliseconds(5)));
    ::kill(server.pid(), signal);
    EXPECT_EQ(exitWithin(server.pid(), seconds(3)), -signal);
  }
}

}  // namespace
}  // namespace encore
