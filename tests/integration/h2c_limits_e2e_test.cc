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
#include "support/process_sockets.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"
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
long residentKib(pid_t pid) {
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
void drainsInTwoSteps(const char* ring) {
  H2cServer server({{"ENCORE_DRAIN_SECONDS", "10"}, {"ENCORE_IO_URING", ring}});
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

// The drain wakes the connection's task, which waits for frames: in both
// I/O modes.
TEST(H2cDrainTest, GoesAwayInTwoStepsAndLetsTheOpenStreamFinish) {
  for (const char* ring : {"on", "off"}) {
    SCOPED_TRACE(std::string("ENCORE_IO_URING=") + ring);
    drainsInTwoSteps(ring);
  }
}

// What one attack did: the frames the server sent until the connection
// ended, and the server's growth in resident memory.
struct Outcome {
  std::vector<Frame> Frames;
  bool Ended = false;
  long GrowthKib = 0;

  const Frame* find(uint8_t type) const {
    for (const Frame& seen : Frames) {
      if (seen.Type == type) return &seen;
    }
    return nullptr;
  }
};

// Mounts `attack` on one connection (sent from a thread of its own, so that
// a server that stops reading cannot stall the test), reads what comes back
// for up to `watch`, and checks that other clients are served meanwhile.
Outcome mount(H2cServer& server, const std::string& attack, std::chrono::milliseconds watch = std::chrono::seconds(5)) {
  Outcome outcome;
  const long before = residentKib(server.process().pid());
  Client attacker(server.process());
  std::thread sender([&] { attacker.send(attack); });
  const auto until = std::chrono::steady_clock::now() + watch;
  while (std::chrono::steady_clock::now() < until) {
    auto next = readFrame(
        attacker, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!next) break;
    if (next->Type != kData) outcome.Frames.push_back(std::move(*next));  // replies' bodies are many and alike
    if (outcome.Frames.size() > 100000) break;
  }
  outcome.Ended = attacker.closedByServer(std::chrono::milliseconds(100));
  outcome.GrowthKib = residentKib(server.process().pid()) - before;
  // In the test's XML report (--gtest_output=xml), for the record.
  testing::Test::RecordProperty("resident_growth_kib", static_cast<int>(outcome.GrowthKib));
  EXPECT_TRUE(server.servesHealth());
  EXPECT_TRUE(server.servesHealthOverHttp2());
  attacker.shutdownSend();
  sender.join();
  return outcome;
}

// Memory an attack may leave the server holding (or peak at, as far as a
// look after it shows): a few MiB, where the attack sends many.
constexpr long kBoundedKib = 16 * 1024;

// A flood's answer: GOAWAY ENHANCE_YOUR_CALM, the end of the connection,
// and no more memory than a connection's worth.
void expectCalmedAndEnded(const Outcome& outcome) {
  const Frame* goaway = outcome.find(kGoaway);
  ASSERT_NE(goaway, nullptr);
  EXPECT_EQ(goaway->errorCode(), kEnhanceYourCalm) << goaway->errorCode();
  EXPECT_TRUE(outcome.Ended);
  EXPECT_LT(outcome.GrowthKib, kBoundedKib);
}

// Streams opened and cancelled at once, each costing a request served:
// past a burst of 1000 resets (then 33 a second) the connection ends with
// GOAWAY, nghttp2's INTERNAL_ERROR, having taken about the burst's worth.
TEST(H2cAttackTest, RapidResetEndsTheConnectionAfterABurst) {
  H2cServer server({});
  std::string attack = opening();
  for (uint32_t id = 1; id < 2 * 5000; id += 2) {
    attack += frame(kHeaders, kEndHeaders | kEndStream, id, request("GET", "/health"));
    attack += frame(kRstStream, 0, id, bigEndian(kCancel, 4));
  }
  const Outcome outcome = mount(server, attack);
  const Frame* goaway = outcome.find(kGoaway);
  ASSERT_NE(goaway, nullptr);
  EXPECT_EQ(goaway->errorCode(), kInternalError);
  EXPECT_GT(goaway->lastStream(), 2 * 1000u);
  EXPECT_LT(goaway->lastStream(), 2 * 1100u);
  EXPECT_TRUE(outcome.Ended);
  EXPECT_LT(outcome.GrowthKib, kBoundedKib);
}

// A header block continued without end: past what the header list's bound
// takes, GOAWAY, and none of it is decoded further.
TEST(H2cAttackTest, ContinuationFloodEndsTheConnection) {
  H2cServer server({});
  std::string attack = opening() + frame(kHeaders, 0, 1, request("GET", "/health"));
  const std::string filler = frame(kContinuation, 0, 1, literals({{"x-filler", std::string(100, 'f')}}));
  for (int i = 0; i < 20000; ++i) attack += filler;
  const Outcome outcome = mount(server, attack);
  expectCalmedAndEnded(outcome);
}

// One field of 4,000 bytes put in the dynamic table, then referred to by
// its index 12,000 times: a block of 16 KB decoding into 48 MB of header
// list. The list's bound stops keeping it, the request gets 431 without a
// handler, and the connection serves on.
TEST(H2cAttackTest, HpackBombGets431AndTheConnectionServesOn) {
  H2cServer server({});
  std::string block = request("GET", "/health");
  block +=
      hpackInteger(0x40, 6, 0) + hpackInteger(0, 7, 5) + "x-big" + hpackInteger(0, 7, 4000) + std::string(4000, 'b');
  for (int i = 0; i < 12000; ++i) block += hpackInteger(0x80, 7, 62);
  ASSERT_LT(block.size(), 16384u);
  const std::string attack = opening() + frame(kHeaders, kEndHeaders | kEndStream, 1, block) +
                             frame(kHeaders, kEndHeaders | kEndStream, 3, request("GET", "/health"));
  Client client(server.process());
  const long before = residentKib(server.process().pid());
  client.send(attack);
  std::vector<Frame> frames;
  auto refused = readUntil(client, kData, 1, &frames);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Payload, "431 Request Header Fields Too Large");
  auto health = readUntil(client, kData, 3, &frames);
  ASSERT_TRUE(health);
  EXPECT_NE(health->Payload.find("\"ok\""), std::string::npos);
  EXPECT_LT(residentKib(server.process().pid()) - before, kBoundedKib);
}

// SETTINGS and PINGs sent faster than their acknowledgements are read:
// past 1000 owed, GOAWAY ENHANCE_YOUR_CALM.
TEST(H2cAttackTest, SettingsAndPingFloodsEndTheConnection) {
  H2cServer server({});
  for (const std::string& one :
       {frame(kPing, 0, 0, "flooding"), frame(kSettings, 0, 0, bigEndian(3, 2) + bigEndian(100, 4))}) {
    SCOPED_TRACE(one[3] == kPing ? "PING" : "SETTINGS");
    std::string attack = opening();
    for (int i = 0; i < 200000; ++i) attack += one;
    const Outcome outcome = mount(server, attack);
    expectCalmedAndEnded(outcome);
  }
}

// Streams beyond the 100 the server announces: before the client has
// acknowledged the SETTINGS that say so, each is refused and the rest go
// on; after, the client breaks what it agreed to, and the connection ends
// (GOAWAY PROTOCOL_ERROR, as nghttp2 answers).
TEST(H2cAttackTest, StreamsBeyondTheLimitAreRefusedThenEndTheConnection) {
  H2cServer server({});
  // Uploads whose bodies never come, so that all stay open.
  std::string streams;
  for (uint32_t id = 1; id <= 2 * 110; id += 2) streams += frame(kHeaders, kEndHeaders, id, request("POST", "/"));
  {
    Client client(server.process());
    client.send(std::string(kPreface) + frame(kSettings, 0, 0, "") + streams);
    std::vector<uint32_t> refused;
    while (refused.size() < 10) {
      auto reset = readUntil(client, kRstStream);
      ASSERT_TRUE(reset) << refused.size();
      EXPECT_EQ(reset->errorCode(), kRefusedStream);
      refused.push_back(reset->Stream);
    }
    EXPECT_EQ(refused.front(), 201u);
    EXPECT_EQ(refused.back(), 219u);
    // One of the hundred ends, and its reply comes.
    client.send(frame(kData, kEndStream, 1, server.calibration()));
    EXPECT_TRUE(readUntil(client, kHeaders, 1));
  }
  const Outcome outcome = mount(server, opening() + streams);
  const Frame* goaway = outcome.find(kGoaway);
  ASSERT_NE(goaway, nullptr);
  EXPECT_EQ(goaway->errorCode(), kProtocolError);
  EXPECT_EQ(goaway->lastStream(), 199u);
  EXPECT_TRUE(outcome.Ended);
}

// The metrics page counts requests by protocol version, the streams open,
// and GOAWAY and RST_STREAM frames each way.
TEST(H2cMetricsTest, CountsRequestsByVersionStreamsAndFrames) {
  H2cServer server(std::map<std::string, std::string>{{"ENCORE_ADMIN_ADDRESS", "127.0.0.1:0"}});
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return testing_support::boundListeningPortOf(server.process().pid()).has_value(); },
      std::chrono::seconds(5)));
  const int adminPort = testing_support::boundListeningPortOf(server.process().pid()).value_or(0);
  const auto metric = [&](const std::string& name) {
    Client admin(adminPort);
    admin.send("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return testing_support::linesStartingWith(admin.readToClose(), name);
  };

  ASSERT_TRUE(server.servesHealth());
  ASSERT_EQ(server.process().exchange("GET /health HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200", 0), 0u);
  Client client(server.process());
  // Stream 1 is served; 3 stays open, waiting for its body; 5 is reset by
  // the client; 7 is malformed (no :path), which the server resets.
  client.send(opening() + frame(kHeaders, kEndHeaders | kEndStream, 1, request("GET", "/health")) +
              frame(kHeaders, kEndHeaders, 3, request("POST", "/")) +
              frame(kHeaders, kEndHeaders, 5, request("POST", "/")) + frame(kRstStream, 0, 5, bigEndian(kCancel, 4)) +
              frame(kHeaders, kEndHeaders | kEndStream, 7,
                    literals({{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}})) +
              frame(kPing, 0, 0, "counted?"));
  ASSERT_TRUE(readUntil(client, kRstStream, 7));
  EXPECT_EQ(metric("encore_http2_streams_open"), "encore_http2_streams_open 1\n");
  client.send(frame(kGoaway, 0, 0, bigEndian(0, 4) + bigEndian(kNoError, 4)));  // no pushed stream taken
  // DATA on stream 0 is a connection error: the server's GOAWAY.
  Client broken(server.process());
  broken.send(opening() + frame(kData, 0, 0, "x"));
  ASSERT_TRUE(readUntil(broken, kGoaway));
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        return metric("encore_http2_goaways_total") ==
               "encore_http2_goaways_total{direction=\"sent\"} 1\nencore_http2_goaways_total{direction=\"received\"} "
               "1\n";
      },
      std::chrono::seconds(5)))
      << metric("encore_http2_goaways_total");
  EXPECT_EQ(metric("encore_http2_resets_total"),
            "encore_http2_resets_total{direction=\"sent\"} 1\nencore_http2_resets_total{direction=\"received\"} 1\n");
  EXPECT_EQ(metric("encore_requests_by_protocol_total"),
            "encore_requests_by_protocol_total{protocol=\"HTTP/1.0\"} 1\n"
            "encore_requests_by_protocol_total{protocol=\"HTTP/1.1\"} 1\n"
            "encore_requests_by_protocol_total{protocol=\"HTTP/2.0\"} 1\n");
}

}  // namespace
}  // namespace encore
