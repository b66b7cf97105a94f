// Faults around the real binary: peers that leave at the worst moment, a
// file that shrinks while it is sent, a music directory that goes away,
// running out of descriptors (for new connections, and for the files of
// uploads on connections already open), and hundreds of idle keep-alive
// connections.
// Each ends with the process serving and with as many descriptors and
// threads as before.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "metrics/calibration.h"
#include "support/process_sockets.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"
#include "support/transport_suite.h"
#include "support/wait_until.h"

namespace encore {
namespace {

using testing_support::acceptedConnection;
using testing_support::boundListeningPortOf;
using testing_support::Client;
using testing_support::linesStartingWith;
using testing_support::maskDate;
using testing_support::overTransport;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::Transport;
using testing_support::waitUntil;

const std::string kHealthRequest = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kHealthReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: X\r\nContent-Length: 58\r\n\r\n"
    R"({"message":"Backend API service is running","status":"ok"})";
const std::string kNoTrackReply =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\nDate: X\r\n"
    "Content-Length: 30\r\n\r\n"
    R"({"error":"No MP3 files found"})";
const std::string kServerFailureReply =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: X\r\nContent-Length: 26\r\n\r\n"
    "500 Internal Server Error\n";

// The track of most tests: small, as only its bytes matter there.
constexpr size_t kTrackSize = 100000;

// The server runs a fixed number of event loops, whatever the host's CPUs
// and CPU limit, so that its counts at rest are known.
constexpr size_t kLoops = 2;
const std::map<std::string, std::string> kServerEnvironment = {
    {"ENCORE_MIME_GLOBS", ""}, {"ENCORE_MIME_TYPES", ""}, {"ENCORE_LOOPS", std::to_string(kLoops)}};

// A track larger than all a loopback connection can hold on its way: the
// server's send buffer at the most the kernel lets it grow to (the third
// value of tcp_wmem; the server sets no size of its own), the client's
// small receive buffer, and what the client reads before it acts, with a
// megabyte to spare. A download of it is still in the server's send call
// when the client leaves, or when the file changes under it.
size_t largeTrackSize() {
  std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
  size_t least = 0, initial = 0, most = 4 * 1024 * 1024;  // the kernel's default when the file cannot be read
  limits >> least >> initial >> most;
  return most + 1024 * 1024;
}

// Bytes that start like an MP3 and differ from one offset to the next, so
// a misplaced byte shows.
std::string trackOf(size_t size) {
  std::string track(size, '\0');
  track.replace(0, 3, "ID3");
  for (size_t i = 3; i < size; ++i) track[i] = static_cast<char>(i * 13 + i / 4093);
  return track;
}

// "Range: bytes=0-A,B-C": both halves of a file of `size` bytes.
std::string bothHalves(size_t size) {
  return "Range: bytes=0-" + std::to_string(size / 2 - 1) + "," + std::to_string(size / 2) + "-" +
         std::to_string(size - 1) + "\r\n";
}

std::string postRoot(const std::string& extraHeaders = "") {
  return "POST / HTTP/1.1\r\nHost: x\r\n" + extraHeaders + "Content-Length: 0\r\n\r\n";
}

std::string calibrationUpload() {
  MetricsData metrics;
  metrics.Actions = computeMetricsBaseline();
  const std::string body = encodeMetrics(metrics);
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string bodyOf(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }
size_t linesOf(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }
size_t contentLength(const std::string& reply) {
  size_t at = reply.find("\r\nContent-Length: ");
  return at == std::string::npos ? 0 : std::stoul(reply.substr(at + 18));
}

/* descriptors and threads of the server */

struct ProcessCounts {
  size_t Descriptors = 0;
  size_t Threads = 0;
};

size_t countEntries(const std::string& directory) {
  size_t count = 0;
  if (DIR* listing = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(listing);
  }
  return count;
}

ProcessCounts countsOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {countEntries(proc + "/fd"), countEntries(proc + "/task")};
}

// What each of `pid`'s descriptors refers to ("socket:[123]",
// "anon_inode:[eventpoll]", a path).
std::vector<std::string> descriptorTargetsOf(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    targets.push_back(std::filesystem::read_symlink(entry.path(), ignored).string());
  }
  return targets;
}

// Whether the server is at rest, so that its counts are the ones to come
// back to: every event loop has started (its thread beside the main one,
// its epoll descriptor), and the only socket it holds is the one it
// listens on (a closed connection's goes after the server's closing
// linger, and may leave the kernel's tables before its descriptor goes).
bool atRest(pid_t pid) {
  size_t sockets = 0, epolls = 0;
  for (const std::string& target : descriptorTargetsOf(pid)) {
    sockets += target.starts_with("socket:[");
    epolls += target == "anon_inode:[eventpoll]";
  }
  // Threads are not counted here: a sanitizer's runtime adds threads of its
  // own. Every loop has its epoll set once it runs.
  return sockets == 1 && epolls == kLoops;
}

// Waits until the counts are back at `baseline`: a connection's descriptor
// goes only after its closing linger of up to 500 ms.
ProcessCounts settleTo(pid_t pid, ProcessCounts baseline, std::chrono::seconds timeout = std::chrono::seconds(5)) {
  ProcessCounts now;
  waitUntil(
      [&] {
        now = countsOf(pid);
        return now.Descriptors <= baseline.Descriptors && now.Threads <= baseline.Threads;
      },
      timeout, std::chrono::milliseconds(20));
  return now;
}

/* a client that reads slowly and can leave abruptly */

class RawClient {
 public:
  // A small receive buffer keeps a large reply stalled in the server.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 16 * 1024;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect");
    }
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until `count` bytes have arrived in all, the peer closes, or
  // `timeout` passes.
  const std::string& readUntil(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (received_.size() < count && !closedByServer_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd waiting{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closedByServer_ = true;
        endError_ = n < 0 ? errno : 0;
        break;
      }
      received_.append(buffer, static_cast<size_t>(n));
    }
    return received_;
  }
  const std::string& readToClose(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return readUntil(SIZE_MAX, timeout);
  }
  bool closedByServer() const { return closedByServer_; }
  // How the server's end came: 0 for an orderly close, else the error of the
  // read that met it (ECONNRESET for a reset).
  int endError() const { return endError_; }
  // The port of the client's end of the connection.
  int localPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Ends the client's sending side, as a FIN after its request.
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }
  // Leaves with a reset instead of an orderly close.
  void reset() {
    linger abort{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
  }

 private:
  int fd_ = -1;
  std::string received_;
  bool closedByServer_ = false;
  int endError_ = 0;
};

class FaultTest : public testing::Test {
 protected:
  FaultTest() : track_(trackOf(kTrackSize)), trackPath_(dir_.writeFile("assets/music/track.mp3", track_)) {}

  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(dir_.path(), overTransport(transport(), kServerEnvironment));
    // Warm up whatever is made once (the media type tables), then count.
    {
      Client client(*server_);
      client.send(postRoot("Connection: close\r\n"));
      ASSERT_TRUE(bodyOf(client.readToClose()) == track_);
    }
    expectServing();
    ASSERT_TRUE(waitUntil([&] { return atRest(server_->pid()); }, std::chrono::seconds(10)))
        << "the server did not come to rest after the warm-up";
    baseline_ = countsOf(server_->pid());
  }

  void TearDown() override {
    expectServing();
    ProcessCounts after = settleTo(server_->pid(), baseline_);
    EXPECT_EQ(after.Descriptors, baseline_.Descriptors) << "descriptors left behind";
    EXPECT_EQ(after.Threads, baseline_.Threads) << "threads left behind";
    EXPECT_EQ(server_->standardError().find("panic"), std::string::npos) << server_->standardError();
  }

  // What the server's port speaks: clear text, unless a suite over both
  // transports says otherwise.
  virtual Transport transport() const { return Transport::Clear; }

  void expectServing() {
    Client client(*server_);
    client.send(kHealthRequest);
    EXPECT_EQ(maskDate(client.readReply()), kHealthReply);
  }

  // Replaces the track by one larger than a loopback connection holds.
  void useLargeTrack() {
    track_ = trackOf(largeTrackSize());
    dir_.writeFile("assets/music/track.mp3", track_);
  }

  TempDir dir_;
  std::string track_;
  std::string trackPath_;
  std::unique_ptr<ServerProcess> server_;
  ProcessCounts baseline_;
};

// What holds whether the port speaks clear text or TLS.
class TransportFaultTest : public FaultTest, public testing::WithParamInterface<Transport> {
 protected:
  Transport transport() const override { return GetParam(); }
};
ENCORE_OVER_BOTH_TRANSPORTS(TransportFaultTest);

TEST_F(FaultTest, ClientLeavesInTheMiddleOfALargeDownload) {
  useLargeTrack();
  const std::string kRequests[] = {
      postRoot(),
      postRoot("Range: bytes=1000-\r\n"),
      postRoot(bothHalves(track_.size())),
  };
  for (const auto& request : kRequests) {
    for (bool reset : {false, true}) {
      SCOPED_TRACE(request + (reset ? "(reset)" : "(close)"));
      RawClient client(server_->port());
      client.send(request);
      EXPECT_GE(client.readUntil(200000).size(), 200000u);
      EXPECT_FALSE(client.closedByServer());
      reset ? client.reset() : client.close();
    }
  }
}

TEST_F(FaultTest, ClientsThatSendTheirEndWithTheirRequestLeaveNothingOpen) {
  // What "printf ... | nc -N" and many health checkers do: the request and
  // the end of the client's sending side in one go. Each gets its reply and
  // its connection closed, and none stays behind in the server.
  constexpr int kClients = 200;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(server_->port()));
    clients.back()->send(i % 2 == 0 ? std::string(kHealthRequest) : std::string("GET /health HTTP/1.1\r\nHo"));
    clients.back()->shutdownSend();
  }
  // One deadline for all: a server that leaves them open fails in seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    const auto left =
        std::max(std::chrono::milliseconds(1),
                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    const std::string& reply = clients[i]->readToClose(left);
    EXPECT_TRUE(clients[i]->closedByServer());
    if (i % 2 == 0) {
      EXPECT_EQ(maskDate(reply), kHealthReply);
    }
  }
  // TearDown checks that the server's descriptors are back where they were.
}

// The same over either transport, each request and the client's end in one
// write: over TLS the end is close_notify or a bare end of the socket.
// Each gets its reply, and its two access-log lines say it was served.
TEST_P(TransportFaultTest, ARequestAndTheClientsEndInOneWriteAreServedAndLogged) {
  constexpr int kClients = 20;
  const size_t linesBefore = linesOf(server_->standardOutput());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(*server_));
    if (i % 2 == 0) {
      clients.back()->sendWithCloseNotify(kHealthRequest);
    } else {
      clients.back()->send(kHealthRequest);
      clients.back()->shutdownSend();
    }
  }
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(maskDate(clients[i]->readToClose()), kHealthReply);
    EXPECT_TRUE(clients[i]->closedByServer(std::chrono::milliseconds(0)));
    EXPECT_EQ(clients[i]->endError(), 0);
    // The server's last word over TLS: close_notify, before the close.
    EXPECT_EQ(clients[i]->closeNotifyReceived(), GetParam() == Transport::Tls);
  }
  const std::string log = server_->waitForOutputLines(linesBefore + 2 * kClients);
  EXPECT_EQ(linesOf(log), linesBefore + 2 * kClients) << log;
  size_t served = 0;
  for (size_t at = 0; (at = log.find(" | 200 | ", at)) != std::string::npos; ++at) ++served;
  EXPECT_EQ(served, linesBefore + 2 * kClients) << log;
}

TEST_F(FaultTest, ClientLeavesBeforeReadingTheReply) {
  useLargeTrack();  // so that the server is still sending when the client goes
  for (int i = 0; i < 20; ++i) {
    RawClient client(server_->port());
    client.send(postRoot(i % 4 == 3 ? "Range: bytes=0-0,2-2\r\n" : ""));
    i % 2 ? client.reset() : client.close();
  }
  // Many at once, too.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<RawClient>(server_->port()));
    clients.back()->send(postRoot());
  }
  clients.clear();
}

TEST_F(FaultTest, ClientLeavesWhileSendingABody) {
  {
    RawClient client(server_->port());
    client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, '\0'));
    client.close();
  }
  EXPECT_NE(server_->waitForError("unexpected EOF").find(" Error reading metrics: unexpected EOF\n"),
            std::string::npos);
  {
    RawClient client(server_->port());
    client.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" + std::string(5000, '\0'));
    // Reset once the server has read all that was sent, so that the reset
    // meets the handler reading the rest of the chunk.
    EXPECT_TRUE(waitUntil(
        [&] {
          auto connection = acceptedConnection(server_->pid(), server_->port(), client.localPort());
          return connection && connection->UnreadBytes == 0;
        },
        std::chrono::seconds(5)));
    client.reset();
  }
  EXPECT_NE(server_->waitForError("connection reset").find(" Error reading metrics: read: connection reset by peer\n"),
            std::string::npos);
  {
    RawClient client(server_->port());
    client.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n\r\n");
    EXPECT_EQ(client.readUntil(25), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send(std::string(1000, '\0'));
    client.close();
  }
}

TEST_F(FaultTest, FileThatShrinksWhileItIsSentEndsTheConnection) {
  useLargeTrack();
  const std::string kRequests[] = {postRoot(), postRoot(bothHalves(track_.size()))};
  for (const auto& request : kRequests) {
    SCOPED_TRACE(request);
    dir_.writeFile("assets/music/track.mp3", track_);
    RawClient client(server_->port());
    client.send(request);
    client.readUntil(100000);
    ASSERT_EQ(::truncate(trackPath_.c_str(), 1000000), 0);
    std::string reply = client.readToClose();
    EXPECT_TRUE(client.closedByServer());
    size_t announced = contentLength(reply);
    EXPECT_GT(announced, 1000000u);
    EXPECT_LT(bodyOf(reply).size(), announced);
  }
  // The next request sees the file as it is now.
  Client client(server_->port());
  client.send(postRoot());
  std::string reply = client.readReply();
  EXPECT_EQ(contentLength(reply), 1000000u);
  EXPECT_TRUE(bodyOf(reply) == track_.substr(0, 1000000));
}

// The same fault as the operator sees it: one application-log line names the
// file and the shortfall, and the reply's body bytes count what went out.
TEST(CutShortReplyTest, FileThatShrinksWhileItIsSentIsLoggedAndCountedAsSent) {
  TempDir dir;
  const std::string track = trackOf(largeTrackSize());
  const std::string trackPath = dir.writeFile("assets/music/track.mp3", track);
  auto environment = kServerEnvironment;
  environment["ENCORE_ADMIN_ADDRESS"] = "127.0.0.1:0";
  ServerProcess server(dir.path(), environment);
  ASSERT_TRUE(waitUntil([&] { return boundListeningPortOf(server.pid()).has_value(); }, std::chrono::seconds(5)));
  const int adminPort = *boundListeningPortOf(server.pid());
  auto bodyBytes = [&] {
    Client client(adminPort);
    client.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string line = linesStartingWith(bodyOf(client.readReply()), "encore_reply_body_bytes_total ");
    return line.empty() ? uint64_t{0} : std::stoull(line.substr(line.find(' ') + 1));
  };

  const std::string kRequests[] = {postRoot(), postRoot(bothHalves(track.size()))};
  for (const auto& request : kRequests) {
    SCOPED_TRACE(request);
    dir.writeFile("assets/music/track.mp3", track);
    const uint64_t before = bodyBytes();
    RawClient client(server.port());
    client.send(request);
    client.readUntil(100000);
    ASSERT_EQ(::truncate(trackPath.c_str(), 1000000), 0);
    const std::string reply = client.readToClose();
    EXPECT_TRUE(client.closedByServer());
    const size_t received = bodyOf(reply).size();
    ASSERT_LT(received, contentLength(reply));
    const std::string line = "http: file assets/music/track.mp3 ended after " + std::to_string(received) + " of " +
                             std::to_string(contentLength(reply)) + " bytes: the reply was cut short\n";
    EXPECT_NE(server.waitForError(line).find(line), std::string::npos) << server.standardError();
    uint64_t counted = 0;
    EXPECT_TRUE(waitUntil([&] { return (counted = bodyBytes() - before) == received; }, std::chrono::seconds(5)))
        << counted << " body bytes counted, " << received << " received";
  }
  // One line for each reply, and nothing else.
  const std::string log = server.standardError();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

TEST_F(FaultTest, MusicDirectoryThatDisappearsBetweenRequests) {
  namespace fs = std::filesystem;
  const fs::path music = fs::path(dir_.path()) / "assets/music";
  const fs::path away = fs::path(dir_.path()) / "away";
  auto post = [&] {
    Client client(server_->port());
    client.send(postRoot());
    return client.readReply(false, std::chrono::seconds(10));
  };

  fs::rename(music, away);
  EXPECT_EQ(maskDate(post()), kNoTrackReply);
  fs::rename(away, music);
  EXPECT_TRUE(bodyOf(post()) == track_);

  // A regular file where the directory was, then no assets at all.
  fs::rename(music, away);
  dir_.writeFile("assets/music", "not a directory");
  EXPECT_EQ(maskDate(post()), kNoTrackReply);
  fs::remove_all(fs::path(dir_.path()) / "assets");
  EXPECT_EQ(maskDate(post()), kNoTrackReply);
  fs::create_directories(music.parent_path());
  fs::rename(away, music);
  EXPECT_TRUE(bodyOf(post()) == track_);

  // Removed in the middle of a download: the open file is sent to its end.
  useLargeTrack();
  RawClient client(server_->port());
  client.send(postRoot("Connection: close\r\n"));
  client.readUntil(100000);
  fs::remove_all(fs::path(dir_.path()) / "assets");
  std::string reply = client.readToClose();
  EXPECT_TRUE(bodyOf(reply) == track_);
  EXPECT_EQ(maskDate(post()), kNoTrackReply);
}

TEST_P(TransportFaultTest, RunningOutOfDescriptorsBacksOffAndRecovers) {
  // Leave the server room for a handful of connections only.
  rlimit original{};
  ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, nullptr, &original), 0);
  rlimit tight = original;
  tight.rlim_cur = baseline_.Descriptors + 6;
  ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  // New connections, each until it is answered or refused. A failed accept
  // is logged even when no connection waits (the kernel finds no descriptor
  // before it looks at the queue), and a loop tries again only when one
  // waits: a loop whose delay has doubled twice has failed on a waiting
  // connection, which can only be the last one.
  const std::string kRefused = "; retrying in 20ms\n";
  std::vector<std::unique_ptr<Client>> clients;
  bool refused = false;
  for (int i = 0; i < 40 && !refused; ++i) {
    // Over TLS the last one's handshake waits for its accept, as its request does.
    clients.push_back(std::make_unique<Client>(*server_, Client::Handshake::WhileReading));
    clients.back()->send(kHealthRequest);
    std::string reply;
    ASSERT_TRUE(waitUntil(
        [&] {
          reply = clients.back()->readReply(false, std::chrono::milliseconds(10));
          refused = reply.empty() && server_->standardError().find(kRefused) != std::string::npos;
          return refused || !reply.empty();
        },
        std::chrono::seconds(10)))
        << "connection " << i << " was neither answered nor refused";
    if (!refused) {
      EXPECT_EQ(maskDate(reply), kHealthReply);
    }
  }
  ASSERT_TRUE(refused) << "the server accepted every connection";
  std::unique_ptr<Client> waiting = std::move(clients.back());
  clients.pop_back();

  // "http: Accept error: accept tcp [::]:PORT: accept4: too many open files;
  // retrying in 5ms", then the delay doubles while the failure lasts.
  const std::string log = server_->standardError();
  const std::string kAcceptError = " http: Accept error: accept tcp ";
  size_t at = log.find(kAcceptError);
  ASSERT_NE(at, std::string::npos) << log;
  std::string line = log.substr(at, log.find('\n', at) + 1 - at);
  const std::string tail = ":" + std::to_string(server_->port()) + ": accept4: too many open files; retrying in 5ms\n";
  EXPECT_TRUE(line.ends_with(tail)) << line;
  EXPECT_NE(log.find(": accept4: too many open files; retrying in 10ms\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": accept4: too many open files; retrying in 20ms\n"), std::string::npos) << log;

  // Descriptors free up: the waiting connection is accepted at the next
  // retry (at most a second away) and served; TearDown serves a new one.
  clients.clear();
  ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, &original, nullptr), 0);
  EXPECT_EQ(maskDate(waiting->readReply(false, std::chrono::seconds(10))), kHealthReply);
}

TEST_P(TransportFaultTest, UploadsOutOfDescriptorsGet500AndALogLineNotNoTrack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open descriptors of their own while they check
  // (a pipe to probe memory, say), and this test leaves the process none;
  // the release suite covers it.
  GTEST_SKIP() << "leaves no descriptor, which a sanitizer runtime also needs";
#endif
  namespace fs = std::filesystem;
  dir_.writeFile("assets/flag.mp3", track_);
  // A connection accepted while descriptors were to spare; then none is.
  Client client(*server_);
  client.send(kHealthRequest);
  ASSERT_EQ(maskDate(client.readReply()), kHealthReply);
  testing_support::DescriptorsWithheld withheld(server_->pid());
  ASSERT_TRUE(withheld.ok());

  // The music directory cannot be listed, the special file cannot be opened.
  client.send(postRoot());
  EXPECT_EQ(maskDate(client.readReply()), kServerFailureReply);
  client.send(calibrationUpload());
  EXPECT_EQ(maskDate(client.readReply()), kServerFailureReply);
  withheld.restore();

  // With descriptors again, on the same connection: the track, the special
  // file, and for a music directory that is not there, no track.
  client.send(postRoot());
  EXPECT_TRUE(bodyOf(client.readReply()) == track_);
  client.send(calibrationUpload());
  EXPECT_TRUE(bodyOf(client.readReply()) == track_);
  const fs::path music = fs::path(dir_.path()) / "assets/music";
  fs::rename(music, fs::path(dir_.path()) / "away");
  client.send(postRoot());
  EXPECT_EQ(maskDate(client.readReply()), kNoTrackReply);
  fs::rename(fs::path(dir_.path()) / "away", music);

  // One line for each failure, none for the missing directory.
  const std::string log = server_->standardError();
  EXPECT_EQ(linesOf(log), 2u) << log;
  EXPECT_NE(log.find(" Error listing tracks: open assets/music: Too many open files\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" http: error opening file: open assets/flag.mp3: Too many open files\n"), std::string::npos)
      << log;
}

TEST_P(TransportFaultTest, AFailureThatRepeatsIsLoggedOnceASecondWithItsCount) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "leaves no descriptor, which a sanitizer runtime also needs";
#endif
  Client client(*server_);
  client.send(kHealthRequest);
  ASSERT_EQ(maskDate(client.readReply()), kHealthReply);
  testing_support::DescriptorsWithheld withheld(server_->pid());
  ASSERT_TRUE(withheld.ok());
  for (int i = 0; i < 20; ++i) {
    client.send(postRoot());
    ASSERT_EQ(maskDate(client.readReply()), kServerFailureReply);
  }
  const std::string failure = " Error listing tracks: open assets/music: Too many open files";
  EXPECT_EQ(linesOf(server_->standardError()), 1u) << server_->standardError();
  // A second later, the next one says how many there were.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  client.send(postRoot());
  ASSERT_EQ(maskDate(client.readReply()), kServerFailureReply);
  withheld.restore();
  const std::string log = server_->standardError();
  EXPECT_EQ(linesOf(log), 2u) << log;
  EXPECT_NE(log.find(failure + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(failure + " (20 more in the last second)\n"), std::string::npos) << log;
}

TEST_P(TransportFaultTest, HundredsOfIdleKeepAliveConnectionsStayUsable) {
  constexpr size_t kConnections = 200;
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < 4 * kConnections) GTEST_SKIP() << "too few descriptors for this test";

  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>(*server_));
    clients.back()->send(kHealthRequest);
    ASSERT_EQ(maskDate(clients.back()->readReply()), kHealthReply) << "connection " << i;
  }
  // Idle, they keep their descriptors but give up their threads.
  ProcessCounts idle = settleTo(server_->pid(), {baseline_.Descriptors + kConnections, baseline_.Threads});
  EXPECT_EQ(idle.Descriptors, baseline_.Descriptors + kConnections);
  EXPECT_EQ(idle.Threads, baseline_.Threads);

  for (size_t i = 0; i < kConnections; ++i) {
    clients[i]->send(kHealthRequest);
    ASSERT_EQ(maskDate(clients[i]->readReply()), kHealthReply) << "connection " << i;
  }
  clients.clear();
}

// The resident memory of process `pid`, in bytes.
size_t residentBytesOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A connection that rests between requests holds no buffer for its next
// bytes: over TLS, the library's record buffers go back once a reply is out.
// Measured as the growth of the server's resident memory over many idle
// connections, each served once: over TLS about 15 KiB a connection with
// the buffers given back (the session and its keys), about 25 KiB with
// them kept; in clear text well under 1 KiB.
TEST_P(TransportFaultTest, IdleConnectionsHoldNoRecordBuffers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer runtime's own memory per allocation is what would be measured";
#endif
  constexpr size_t kConnections = 200;
  constexpr size_t kBoundPerConnection = 20 * 1024;
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < 4 * kConnections) GTEST_SKIP() << "too few descriptors for this test";
  const auto serveOnce = [&](std::vector<std::unique_ptr<Client>>& clients, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<Client>(*server_));
      clients.back()->send(kHealthRequest);
      ASSERT_EQ(maskDate(clients.back()->readReply()), kHealthReply) << "connection " << i;
    }
  };
  // What the first connections make once (the loops' buffers, the
  // library's tables) is made before the count starts.
  std::vector<std::unique_ptr<Client>> warmUp;
  serveOnce(warmUp, 20);
  const size_t before = residentBytesOf(server_->pid());
  std::vector<std::unique_ptr<Client>> clients;
  serveOnce(clients, kConnections);
  settleTo(server_->pid(), {baseline_.Descriptors + 20 + kConnections, baseline_.Threads});
  const size_t after = residentBytesOf(server_->pid());
  const size_t perConnection = after > before ? (after - before) / kConnections : 0;
  EXPECT_LE(perConnection, kBoundPerConnection) << "resident bytes per idle connection";
}

TEST_F(FaultTest, RequestsTrickleInOnAConnectionThatWentIdle) {
  Client client(server_->port());
  // Each piece reaches the server on its own, before a request and inside
  // its head and body: the next is sent only once the server has read the
  // last (its socket holds nothing unread).
  const auto trickle = [&](std::string_view piece) {
    client.send(piece);
    EXPECT_TRUE(waitUntil(
        [&] {
          auto connection = acceptedConnection(server_->pid(), server_->port(), client.localPort());
          return connection && connection->UnreadBytes == 0;
        },
        std::chrono::seconds(5)));
  };
  // Between requests the connection goes idle: a request is over once its
  // two access-log lines are out, and its task ends with it.
  size_t logLines = linesOf(server_->standardOutput());
  const auto waitUntilIdle = [&] {
    logLines += 2;
    EXPECT_EQ(linesOf(server_->waitForOutputLines(logLines)), logLines);
  };

  trickle(kHealthRequest);
  EXPECT_EQ(maskDate(client.readReply()), kHealthReply);
  waitUntilIdle();
  trickle("GET /hea");
  trickle("lth HTTP/1.1\r\nHost: x\r\n");
  trickle("\r\n");
  EXPECT_EQ(maskDate(client.readReply()), kHealthReply);
  waitUntilIdle();
  trickle("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n" + std::string(8, '\0'));
  trickle(std::string(8, '\0'));
  EXPECT_TRUE(bodyOf(client.readReply()) == track_);
  waitUntilIdle();
  trickle(kHealthRequest);
  EXPECT_EQ(maskDate(client.readReply()), kHealthReply);
}

/* time limits */

class TimeLimitTest : public testing::TestWithParam<Transport> {};
ENCORE_OVER_BOTH_TRANSPORTS(TimeLimitTest);

TEST_P(TimeLimitTest, ConnectionsPastATimeLimitAreReset) {
  // A connection closed past one of its limits ends with a reset: an
  // orderly close would leave what the client has not read in the server's
  // kernel, for as long as the client keeps it there. Over TLS the limits
  // run on the plaintext's progress, and the end is the same reset.
  TempDir dir;
  const std::string track = trackOf(largeTrackSize());
  dir.writeFile("assets/music/track.mp3", track);
  const struct {
    const char* name;
    const char* limit;
    std::string request;
  } kCases[] = {
      // The track fills both sockets' buffers, and the client never reads.
      {"send", "ENCORE_SEND_TIMEOUT_SECONDS", postRoot()},
      {"head", "ENCORE_HEAD_TIMEOUT_SECONDS", "GET /health HTTP/1.1\r\nHost: x\r\n"},
      {"idle", "ENCORE_IDLE_TIMEOUT_SECONDS", ""},
      {"body", "ENCORE_BODY_TIMEOUT_SECONDS", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nshort"},
  };
  for (const char* io : {"on", "off"}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + " limit, ENCORE_IO_URING=" + io);
      auto environment = kServerEnvironment;
      environment["ENCORE_IO_URING"] = io;
      environment[c.limit] = "0.3";
      ServerProcess server(dir.path(), overTransport(GetParam(), environment));
      // A small receive buffer keeps the large reply stalled in the server.
      Client client(server.port(), GetParam(), 16 * 1024);
      client.send(c.request);
      if (c.request.starts_with("POST / ")) {
        // The request ends (and is logged) once its limit has passed; only
        // then does the client read what reached it.
        server.waitForOutputLines(2, std::chrono::seconds(10));
      }
      client.readToClose(std::chrono::seconds(10));
      ASSERT_TRUE(client.closedByServer(std::chrono::milliseconds(0)));
      EXPECT_EQ(client.endError(), ECONNRESET) << "an orderly close instead of a reset";
    }
  }
}

/* running out of memory */

// The bytes the process has mapped: an address-space limit at this figure
// leaves it no room for any new mapping.
rlim_t mappedBytesOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

TEST(OutOfMemoryTest, RequestThatRunsOutOfMemoryCostsOnlyItself) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator reserves its own address space and reports a
  // failed allocation instead of throwing; the release suite covers it.
  GTEST_SKIP() << "a sanitizer's allocator does not fail the C++ way";
#endif
  // The server's address-space limit is lowered to what it has mapped, so
  // that memory it has not got yet cannot be had. Its allocator keeps to
  // the process's one main heap (glibc otherwise reserves a large heap per
  // thread up front, and serves from that reserve whatever the limit), so
  // the limit bites at the first allocation that needs fresh memory: a
  // megabyte-long upload outgrowing what earlier requests freed.
  const std::string upload(1000000, 'x');
  const std::string uploadHead = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(upload.size());
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  TempDir dir;
  const std::string track = trackOf(kTrackSize);
  dir.writeFile("assets/music/track.mp3", track);
  for (const char* io : {"on", "off"}) {
    for (const bool handlerReads : {true, false}) {
      SCOPED_TRACE(std::string("ENCORE_IO_URING=") + io +
                   (handlerReads ? ", the handler reads the upload" : ", the loop buffers the upload"));
      auto environment = kServerEnvironment;
      environment["ENCORE_LOOPS"] = "1";
      environment["ENCORE_IO_URING"] = io;
      environment["GLIBC_TUNABLES"] = "glibc.malloc.arena_max=1";
      ServerProcess server(dir.path(), environment);
      {
        Client warmUp(server.port());
        warmUp.send(kHealthRequest);
        ASSERT_EQ(maskDate(warmUp.readReply()), kHealthReply);
      }
      rlimit original{};
      ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, nullptr, &original), 0);
      rlimit tight = original;
      tight.rlim_cur = mappedBytesOf(server.pid());
      ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, &tight, nullptr), 0);

      Client client(server.port());
      if (handlerReads) {
        // With "100-continue" the head is served before the body is sent,
        // and the handler reads the body itself: the memory runs out in it,
        // inside the stages, which answer 500.
        client.send(uploadHead + "\r\nExpect: 100-continue\r\n\r\n");
        ASSERT_EQ(client.readBytes(kContinue.size()), kContinue);
        client.send(upload);
        EXPECT_EQ(maskDate(client.readReply()),
                  "HTTP/1.1 500 Internal Server Error\r\nDate: X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        const std::string kReport = " panic recovered:\nstd::bad_alloc\n";
        EXPECT_NE(server.waitForError(kReport).find(kReport), std::string::npos) << server.standardError();
      } else {
        // Sent at once, the body piles up in the loop's buffer, which cannot
        // grow: the read fails, and with it the upload.
        client.send(uploadHead + "\r\n\r\n" + upload);
        const std::string reply = client.readToClose();
        EXPECT_FALSE(reply.starts_with("HTTP/1.1 200 ")) << reply.substr(0, 200);
      }
      EXPECT_TRUE(client.closedByServer());

      // Still under the limit, the process answers new connections (once
      // the failed one has let go of what it held).
      std::string reply;
      EXPECT_TRUE(waitUntil(
          [&] {
            Client next(server.port());
            next.send(kHealthRequest);
            reply = maskDate(next.readReply());
            return reply == kHealthReply;
          },
          std::chrono::seconds(10)))
          << reply;
      // With memory again, the same upload is served in full.
      ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, &original, nullptr), 0);
      Client again(server.port());
      again.send(uploadHead + "\r\n\r\n" + upload);
      EXPECT_TRUE(bodyOf(again.readReply()) == track);
      EXPECT_EQ(server.stop(), -SIGTERM);  // still running, not ended by a failure
    }
  }
}

}  // namespace
}  // namespace encore
