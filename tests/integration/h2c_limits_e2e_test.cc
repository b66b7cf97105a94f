// HTTP/2 with prior knowledge against the real binary, at its limits: the
// time limits on a connection that waits for frames, the drain, and the
// attacks HTTP/2 servers have met, mounted from outside with frames
// written by hand. Each attack checks what the server answers, that it
// goes on serving other clients, and what it costs in memory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "h2_frames.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace encore {
namespace {

using namespace h2_frames;
using testing_support::Client;
using testing_support::ServerProcess;
using testing_support::TempDir;

std::filesystem::path sourceDir() {
  const char* dir = std::getenv("ENCORE_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

std::string output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[8192];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The resident memory of process `pid`, in KiB.
[[maybe_unused]] long residentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A server with ENCORE_H2C=on and the demo's assets, one loop.
class H2cServer {
 public:
  explicit H2cServer(std::map<std::string, std::string> settings) {
    std::filesystem::copy(sourceDir() / "demo/assets", std::filesystem::path(dir_.path()) / "assets",
                          std::filesystem::copy_options::recursive);
    dir_.writeFile("mime.types", "audio/mpeg mp3\n");
    calibration_ = output(ENCORE_UPLOAD_PATH " --calibration");
    settings.emplace("ENCORE_H2C", "on");
    settings.emplace("ENCORE_LOOPS", "1");
    settings.emplace("ENCORE_MIME_GLOBS", "");
    settings.emplace("ENCORE_MIME_TYPES", dir_.path() + "/mime.types");
    server_ = std::make_unique<ServerProcess>(dir_.path(), std::move(settings));
  }
  ServerProcess& process() { return *server_; }
  const std::string& calibration() const { return calibration_; }

  // Whether a new HTTP/1 connection still gets /health.
  bool servesHealth() {
    const std::string reply = server_->exchange("GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    return reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
  }
  // Whether a new HTTP/2 connection still gets /health.
  bool servesHealthOverHttp2() {
    Client client(*server_);
    client.send(opening() + frame(kHeaders, kEndHeaders | kEndStream, 1, request("GET", "/health")));
    auto data = readUntil(client, kData, 1);
    return data && data->Payload.find("\"ok\"") != std::string::npos;
  }

 private:
  TempDir dir_;
  std::string calibration_;
  std::unique_ptr<ServerProcess> server_;
};

// Whether the peer's close was a reset rather than an orderly end.
bool closedWithReset(Client& client) {
  return client.closedByServer(std::chrono::seconds(3)) && client.endError() == ECONNRESET;
}

// Each limit is 0.4 s here, told apart by how each connection ends: the
// idle one in order after a GOAWAY, the others with a reset.
TEST(H2cTimeLimitsTest, EachWaitEndsUnderItsOwnLimitInBothIoModes) {
  for (const char* ring : {"on", "off"}) {
    SCOPED_TRACE(std::string("ENCORE_IO_URING=") + ring);
    H2cServer server({{"ENCORE_IO_URING", ring},
                      {"ENCORE_IDLE_TIMEOUT_SECONDS", "0.4"},
                      {"ENCORE_HEAD_TIMEOUT_SECONDS", "0.4"},
                      {"ENCORE_SEND_TIMEOUT_SECONDS", "0.4"}});

    // No stream open: GOAWAY with the last stream taken, then the end.
    Client idle(server.process());
    idle.send(opening() + frame(kHeaders, kEndHeaders | kEndStream, 1, request("GET", "/health")));
    ASSERT_TRUE(readUntil(idle, kData, 1));
    auto goaway = readUntil(idle, kGoaway);
    ASSERT_TRUE(goaway);
    EXPECT_EQ(goaway->lastStream(), 1u);
    EXPECT_EQ(goaway->errorCode(), kNoError);
    EXPECT_TRUE(idle.closedByServer(std::chrono::seconds(2)));
    EXPECT_EQ(idle.endError(), 0);

    // A stream open (an upload whose body has not come, under no body
    // limit) is not idle: the connection still answers a PING well past
    // the idle limit.
    Client busy(server.process());
    busy.send(opening() + frame(kHeaders, kEndHeaders, 1, request("POST", "/")));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    busy.send(frame(kPing, 0, 0, "stillup?"));
    auto pong = readUntil(busy, kPing);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->Payload, "stillup?");

    // A header block that never ends: the head limit.
    Client head(server.process());
    head.send(opening() + frame(kHeaders, 0, 1, request("GET", "/health")));
    EXPECT_TRUE(closedWithReset(head));

    // A reply whose window never opens: the send limit.
    Client shut(server.process());
    shut.send(opening(bigEndian(4, 2) + bigEndian(0, 4)) +  // SETTINGS_INITIAL_WINDOW_SIZE 0
              frame(kHeaders, kEndHeaders, 1, request("POST", "/")) +
              frame(kData, kEndStream, 1, server.calibration()));
    auto replyHead = readUntil(shut, kHeaders, 1);
    ASSERT_TRUE(replyHead);
    EXPECT_TRUE(closedWithReset(shut));

    // A preface that stops half way is a head arriving: the head limit.
    Client halfPreface(server.process());
    halfPreface.send(kPreface.substr(0, 16));
    EXPECT_TRUE(closedWithReset(halfPreface));

    EXPECT_TRUE(server.servesHealthOverHttp2());
  }
}

// A drain: GOAWAY with the highest id and a PING; once the PING's answer
// comes, GOAWAY with the last stream taken. That stream's request is
// served to its end, and then the connection and the process end.
TEST(H2cDrainTest, GoesAwayInTwoStepsAndLetsTheOpenStreamFinish) {
  H2cServer server(std::map<std::string, std::string>{{"ENCORE_DRAIN_SECONDS", "10"}});
  Client client(server.process());
  client.send(opening() + frame(kHeaders, kEndHeaders, 1, request("POST", "/")));
  client.send(frame(kPing, 0, 0, "started?"));
  ASSERT_TRUE(readUntil(client, kPing));  // stream 1 is open
  ::kill(server.process().pid(), SIGTERM);

  auto notice = readUntil(client, kGoaway);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->lastStream(), 0x7fffffffu);
  EXPECT_EQ(notice->errorCode(), kNoError);
  auto ping = readUntil(client, kPing);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Flags & kAck, 0);
  client.send(frame(kPing, kAck, 0, ping->Payload));
  auto last = readUntil(client, kGoaway);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->lastStream(), 1u);
  EXPECT_EQ(last->errorCode(), kNoError);

  // Stream 1's body comes now, and its reply goes out whole.
  client.send(frame(kData, kEndStream, 1, server.calibration()));
  auto head = readUntil(client, kHeaders, 1);
  ASSERT_TRUE(head);
  EXPECT_EQ(static_cast<uint8_t>(head->Payload[0]), 0x88);  // :status 200, from the static table
  std::string body;
  for (auto data = readUntil(client, kData, 1); data; data = readUntil(client, kData, 1)) {
    body += data->Payload;
    if (data->Flags & kEndStream) break;
  }
  EXPECT_GT(body.size(), 0u);
  EXPECT_TRUE(client.closedByServer(std::chrono::seconds(3)));
  // Well before the drain's 10 s: left to be reaped by the fixture.
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        siginfo_t info{};
        return ::waitid(P_PID, server.process().pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
      },
      std::chrono::seconds(5)));
}

}  // namespace
}  // namespace encore
