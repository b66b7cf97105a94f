// The whole HTTP/1.x engine on one connection: head parsing, body framing
// (declared length and chunked), 100-continue, the drain of unread bodies,
// the reply framing and pipelining. The input is what the peer sends; the
// request handler is steered by request headers (steered_handler.h), so
// that the fuzzer reaches every reply shape from plain request text.
//
// Properties: serving never throws; the output is empty or starts with
// "HTTP/1."; and neither the output nor whether the connection was closed
// depends on how the input is split into reads, or on how the connection is
// driven. The input is served five times: by the blocking driver in large
// reads and a byte at a time; the way the event loop drives it, with the
// bytes fed to the parser 5 at a time while no request runs, and the
// requests in a task that is suspended before every other read of a body,
// and resumed from outside, as a socket wait would; and by a real event
// loop, with and without io_uring, over a socket pair whose peer sends the
// input and its end at once and reads everything back. That last run must
// also end: the server closes the connection in every case.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include "fuzz_check.h"
#include "fuzz_entries.h"
#include "fuzz_support.h"
#include "steered_handler.h"

#include "common/unique_fd.h"
#include "http1/memory_stream.h"
#include "server/http1/connection.h"
#include "server/http1/http_server.h"
#include "server/runtime/loop_connection.h"
#include "server/runtime/task.h"

namespace encore::fuzz {
namespace {

using testing_support::MemoryStream;

// A stream whose reads inside a task first step out of the task, as a read
// that would block does on a socket.
class SuspendingStream : public MemoryStream {
 public:
  using MemoryStream::MemoryStream;
  Result<size_t> read(char* buffer, size_t capacity) override {
    if (TaskRunner::current() != nullptr && (suspend_ = !suspend_)) TaskRunner::suspend();
    return MemoryStream::read(buffer, capacity);
  }

 private:
  bool suspend_ = false;
};

struct LoopDriven {
  HttpConnection* Connection;
  LoopContext* Loop;
  SessionOutcome Outcome = SessionOutcome::NeedInput;
};

void serveInTask(void* argument) {
  auto* driven = static_cast<LoopDriven*>(argument);
  driven->Outcome = driven->Connection->serveBuffered(*driven->Loop);
}

// Drives the connection as the event loop does, with the task runner's real
// stack switches. Returns when the connection is over or the input is.
void serveLikeTheLoop(SuspendingStream& stream, RequestHandler& handler, size_t inputLength) {
  TaskRunner runner;
  LoopContext loop;
  HttpConnection connection(stream, handler);
  LoopDriven driven{&connection, &loop};
  size_t resumptions = 0;
  for (;;) {
    char piece[5];
    for (connection.examineInput(); connection.state() != SessionState::Ready; connection.examineInput()) {
      auto n = stream.read(piece, sizeof piece);
      if (*n == 0) {
        connection.input().noteEnd();
      } else {
        connection.input().append(std::string_view(piece, *n));
      }
    }
    for (Task* task = runner.start(&serveInTask, &driven); task != nullptr;) {
      fuzzRequire(++resumptions <= 2 * inputLength + 2, "the task keeps suspending");
      if (runner.resume(*task)) break;
    }
    if (driven.Outcome == SessionOutcome::Closed) return;
    // What the loop does at the end of its round: send the last reply.
    if (!connection.output().flush()) return;
  }
}

struct Served {
  std::string Output;
  bool Closed = false;
};

Served serveInput(std::string_view data, size_t pieceSize, bool likeTheLoop) {
  SuspendingStream loopStream{std::string(data), pieceSize};
  MemoryStream plainStream{std::string(data), pieceSize};
  MemoryStream& stream = likeTheLoop ? loopStream : plainStream;
  SteeredHandler handler;
  try {
    if (likeTheLoop) {
      serveLikeTheLoop(loopStream, handler, data.size());
    } else {
      serveConnection(stream, handler);
    }
  } catch (...) {
    fuzzRequire(false, "serving threw");
  }
  const std::string& output = stream.output();
  fuzzRequire(output.empty() || output.starts_with("HTTP/1."), "the output does not start with HTTP/1.");
  return {withoutDates(output), stream.closed()};
}

// The client's end of the socket pair, watched by the same loop: it reads
// all the server sends and, once the server has closed, lets the loop end
// when the server's side of the connection is gone too.
class PeerEnd final : public EventLoop::Watcher {
 public:
  PeerEnd(int fd, EventLoop& loop, LoopConnections& connections) : fd_(fd), loop_(loop), connections_(connections) {}
  void onEvents(uint32_t) override {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        received.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) return;
      // The server has closed its side: close ours, so that a lingering
      // close ends, and stop once the server's connection has gone.
      loop_.unwatch(fd_.get());
      fd_.reset();
      ended = true;
      loop_.cancelTimer(*this);
      connections_.drain([this] { loop_.stop(); });
      return;
    }
  }
  // The server never closed the connection.
  void onTimer() override { loop_.stop(); }

  std::string received;
  bool ended = false;

 private:
  UniqueFd fd_;
  EventLoop& loop_;
  LoopConnections& connections_;
};

std::string serveThroughRealLoop(std::string_view data, bool useRing) {
  int pair[2];
  fuzzRequire(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == 0, "socketpair");
  // The whole input and its end are in the socket before the loop reads.
  fuzzRequire(::send(pair[1], data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size()),
              "the input does not fit the socket");
  ::shutdown(pair[1], SHUT_WR);
  SteeredHandler handler;
  const auto protocol = httpProtocol(handler);
  const ConnectionLimits noLimits;
  EventLoop loop([] { return LoopClock::now(); }, {.UseRing = useRing});
  LoopConnections connections;
  PeerEnd peer(pair[1], loop, connections);
  fuzzRequire(loop.open() && loop.watch(pair[1], EPOLLIN, peer), "the loop does not start");
  // Far beyond any input's work: only a connection that is never closed
  // gets there.
  loop.setTimer(peer, loop.now() + std::chrono::seconds(10));
  LoopConnection::start(pair[0], "peer:1", loop, *protocol, noLimits, connections);
  loop.run();
  fuzzRequire(peer.ended, "the server never closed a connection whose peer had ended");
  fuzzRequire(peer.received.empty() || peer.received.starts_with("HTTP/1."), "the output does not start with HTTP/1.");
  return withoutDates(peer.received);
}

}  // namespace

void fuzzConnection(std::string_view data) {
  const Served whole = serveInput(data, data.size() + 1, false);
  const Served bytewise = serveInput(data, 1, false);
  fuzzRequire(whole.Output == bytewise.Output, "the output depends on how the input is split");
  fuzzRequire(whole.Closed == bytewise.Closed, "closing depends on how the input is split");
  const Served looped = serveInput(data, 5, true);
  fuzzRequire(whole.Output == looped.Output, "the output changes when the loop drives the connection");
  fuzzRequire(whole.Closed == looped.Closed, "closing changes when the loop drives the connection");
  for (bool useRing : {false, true}) {
    fuzzRequire(whole.Output == serveThroughRealLoop(data, useRing), "the output changes in a real event loop");
  }
}

}  // namespace encore::fuzz
