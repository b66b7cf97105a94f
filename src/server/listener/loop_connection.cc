#include "server/listener/loop_connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/service_counters.h"
#include "server/listener/socket_text.h"

namespace encore {
namespace {

// The loop reads into this, then hands the connection exactly the bytes it
// got: a connection that trickles a head holds no read buffer of its own.
constexpr size_t kScratchSize = 64 * 1024;
thread_local char scratch[kScratchSize];

}  // namespace

void LoopConnections::add(LoopConnection& connection) {
  connection.next_ = first_;
  if (first_ != nullptr) first_->previous_ = &connection;
  first_ = &connection;
}

void LoopConnections::remove(LoopConnection& connection) {
  if (connection.previous_ != nullptr) connection.previous_->next_ = connection.next_;
  if (connection.next_ != nullptr) connection.next_->previous_ = connection.previous_;
  if (first_ == &connection) first_ = connection.next_;
  if (openCount_ != nullptr) openCount_->fetch_sub(1, std::memory_order_relaxed);
  if (draining_ && first_ == nullptr && drained_) std::exchange(drained_, nullptr)();
}

void LoopConnections::drain(std::function<void()> drained) {
  draining_ = true;
  drained_ = std::move(drained);
  // Waiting connections close (and leave the list) as they are met.
  for (LoopConnection* connection = first_; connection != nullptr;) {
    LoopConnection* next = connection->next_;
    connection->drain();
    connection = next;
  }
  if (first_ == nullptr && drained_) std::exchange(drained_, nullptr)();
}

void LoopConnection::start(int fd, std::string peer, EventLoop& loop, RequestHandler& handler,
                           const ConnectionLimits& limits, LoopConnections& connections) {
  auto* connection = new LoopConnection(fd, std::move(peer), loop, handler, limits, connections);
  // Edge-triggered: each event is taken once, and the connection remembers
  // whether it still has to read (mayBeReadable_).
  if (!loop.watch(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, *connection)) {
    delete connection;
    return;
  }
  connection->advance();
}

LoopConnection::LoopConnection(int fd, std::string peer, EventLoop& loop, RequestHandler& handler,
                               const ConnectionLimits& limits, LoopConnections& connections)
    : fd_(fd),
      loop_(loop),
      handler_(handler),
      stream_(fd, std::move(peer), *this),
      http_(stream_),
      lifetime_(limits, loop.now()),
      connections_(connections) {
  connections_.add(*this);
  if (connections_.counted_) moveLevel(ServiceLevel::OpenConnections, 1);
  setIdle(true);
}

LoopConnection::~LoopConnection() {
  loop_.sends().drop(*this);
  loop_.reads().drop(*this);
  loop_.cancelTimer(*this);
  loop_.forget(*this);
  setIdle(false);
  if (connections_.counted_) moveLevel(ServiceLevel::OpenConnections, -1);
  connections_.remove(*this);
}

void LoopConnection::drain() {
  if (task_ == nullptr && unsent().empty()) {
    delete this;
    return;
  }
  draining_ = true;
  http_.stopAfterCurrentRequest();
  if (task_ != nullptr) return;  // it closes the connection after its request
  // A reply that has not left yet is finished first: the connection reads
  // nothing more and goes once the reply has gone.
  loop_.reads().drop(*this);
  if (!sendBlocked_) loop_.sends().queue(*this);
}

void LoopConnection::onEvents(uint32_t events) {
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) mayBeReadable_ = true;
  if (task_ != nullptr) {
    if (waitingFor_ != 0 && (events & (waitingFor_ | EPOLLHUP | EPOLLERR)) != 0) resumeTask();
    return;
  }
  if (sendBlocked_ && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) {
    sendBlocked_ = false;
    loop_.sends().queue(*this);
  }
  if (draining_) return;  // only its last reply is left to send
  if (mayBeReadable_ && loop_.reads().usesRing() && wantsInput()) {
    loop_.reads().queue(*this);  // onRead goes on from here
    return;
  }
  advance();
}

void LoopConnection::onRead(ssize_t result, std::string_view bytes) {
  takeRead(result, bytes, ReadBatch::kPieceSize);
  advance();
}

void LoopConnection::onSent(ssize_t result) {
  if (result == -EAGAIN || result == -EWOULDBLOCK) result = 0;
  if (result < 0) {
    delete this;  // the peer is gone; nothing else is in progress
    return;
  }
  http_.output().markSent(static_cast<size_t>(result));
  // The rest goes when the socket has room again.
  if (!unsent().empty()) {
    sendBlocked_ = true;
  } else if (draining_) {
    delete this;
  }
}

void LoopConnection::onTimer() {
  if (task_ != nullptr) {
    timedOut_ = true;
    resumeTask();
    return;
  }
  delete this;  // waited past its lifetime limit
}

bool LoopConnection::waitFor(uint32_t events, std::optional<LoopTime> deadline) {
  waitingFor_ = events;
  timedOut_ = false;
  if (deadline) loop_.setTimer(*this, *deadline);
  TaskRunner::suspend();
  loop_.cancelTimer(*this);
  waitingFor_ = 0;
  return !timedOut_;
}

bool LoopConnection::wantsInput() {
  const InputBuffer& input = http_.input();
  return !input.exhausted() && input.buffered() <= kMaxHeadBytes;
}

void LoopConnection::takeRead(ssize_t result, std::string_view bytes, size_t capacity) {
  InputBuffer& input = http_.input();
  if (result > 0) {
    if (input.buffered() == 0) lifetime_.headStarted(loop_.now());
    input.append(bytes);
    // A short read emptied the socket: the next bytes bring a new edge.
    if (static_cast<size_t>(result) < capacity) mayBeReadable_ = false;
  } else if (result == 0) {
    input.noteEnd();
  } else if (result == -EAGAIN || result == -EWOULDBLOCK) {
    mayBeReadable_ = false;
  } else if (result != -EINTR) {
    const int error = static_cast<int>(-result);
    input.noteFailure(Error{systemErrorText("read", error), error});
  }
}

void LoopConnection::readAvailable() {
  while (mayBeReadable_ && wantsInput()) {
    ssize_t n = ::recv(fd_.get(), scratch, kScratchSize, 0);
    if (n < 0) n = -errno;
    takeRead(n, std::string_view(scratch, n > 0 ? static_cast<size_t>(n) : 0), kScratchSize);
  }
}

void LoopConnection::advance() {
  for (;;) {
    readAvailable();
    if (!http_.hasWork()) break;
    loop_.cancelTimer(*this);
    setIdle(false);
    // The task sends what is still unsent before it serves anything, and
    // reads for itself.
    loop_.sends().drop(*this);
    loop_.reads().drop(*this);
    sendBlocked_ = false;
    task_ = loop_.tasks().start(&LoopConnection::runTask, this);
    if (task_ != nullptr) return;  // suspended: an event or timer goes on with it
    if (!taskEnded()) return;
  }
  if (auto deadline = lifetime_.deadline()) loop_.setTimer(*this, *deadline);
}

void LoopConnection::runTask(void* self) {
  auto* connection = static_cast<LoopConnection*>(self);
  connection->outcome_ = connection->http_.serveBuffered(connection->handler_);
}

void LoopConnection::resumeTask() {
  if (!loop_.tasks().resume(*task_)) return;
  task_ = nullptr;
  if (taskEnded()) advance();
}

bool LoopConnection::taskEnded() {
  if (outcome_ == ConnectionOutcome::Closed || draining_) {
    delete this;
    return false;
  }
  lifetime_.requestDone(loop_.now(), http_.input().buffered() > 0);
  setIdle(true);
  if (!unsent().empty()) loop_.sends().queue(*this);
  return true;
}

void LoopConnection::setIdle(bool idle) {
  if (!connections_.counted_ || idle == idle_) return;
  idle_ = idle;
  moveLevel(ServiceLevel::IdleConnections, idle ? 1 : -1);
}

}  // namespace encore
