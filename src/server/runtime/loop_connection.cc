#include "server/runtime/loop_connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "common/app_log.h"
#include "common/plain_calls.h"
#include "common/service_counters.h"
#include "server/runtime/socket_text.h"
#include "server/runtime/tls_stream.h"
#include "server/tls/tls_engine.h"

namespace encore {
namespace {

// What epoll reports when the peer has shut its side or the socket broke:
// a read then answers at once (0, or the error), with no further edge.
constexpr uint32_t kPeerDone = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

}  // namespace

struct LoopConnection::TlsState {
  TlsState(TlsSession session, LoopStream& socket) : Session(std::move(session)), Stream(socket, Session) {}

  TlsSession Session;
  TlsStream Stream;    // what the protocol session is opened with
  bool Ended = false;  // the socket has read its end, handed to Session
  int ReadError = 0;   // the errno of a read that failed
};

void LoopConnections::add(LoopConnection& connection) { list_.pushFront(connection); }

void LoopConnections::remove(LoopConnection& connection) {
  list_.remove(connection);
  if (openCount_ != nullptr) openCount_->fetch_sub(1, std::memory_order_relaxed);
  if (draining_ && list_.empty() && drained_) std::exchange(drained_, nullptr)();
}

void LoopConnections::drain(std::function<void()> drained) {
  draining_ = true;
  drained_ = std::move(drained);
  // Waiting connections close (and leave the list) as they are met.
  for (LoopConnection* connection = list_.front(); connection != nullptr;) {
    LoopConnection* next = List::next(*connection);
    connection->drain();
    connection = next;
  }
  if (list_.empty() && drained_) std::exchange(drained_, nullptr)();
}

void LoopConnections::headGrew(EventLoop& loop) {
  if (heads_ == nullptr || shedding_ || !heads_->over()) return;
  shedding_ = true;
  loop.afterRound([this, &loop] {
    shedding_ = false;
    shedHeads();
    if (shedConnections_ == 0) return;
    const LoopTime now = loop.roundTime();
    if (logged_ && now - loggedAt_ < std::chrono::seconds(1)) return;
    appLog("http: closed " + std::to_string(shedConnections_) + " connections holding " + std::to_string(shedBytes_) +
           " bytes of unfinished request heads: over the budget of " + std::to_string(heads_->limit()) +
           " bytes (ENCORE_HEAD_BUDGET_MIB)");
    logged_ = true;
    loggedAt_ = now;
    shedConnections_ = 0;
    shedBytes_ = 0;
  });
}

void LoopConnections::shedHeads() {
  std::vector<LoopConnection*> holders;
  for (LoopConnection* connection = list_.front(); connection != nullptr; connection = List::next(*connection)) {
    if (connection->headBytes_ > 0 && connection->phase_ == LoopConnection::Phase::Waiting) {
      holders.push_back(connection);
    }
  }
  std::sort(holders.begin(), holders.end(),
            [](const LoopConnection* a, const LoopConnection* b) { return a->headBytes_ > b->headBytes_; });
  for (LoopConnection* holder : holders) {
    if (!heads_->takeIfOver(static_cast<int64_t>(holder->headBytes_))) break;
    shedBytes_ += holder->headBytes_;
    ++shedConnections_;
    if (counted_) countEvent(ServiceEvent::HeadBudgetClose);
    holder->headBytes_ = 0;  // taken out of the sum already
    holder->end();
  }
}

std::vector<LoopConnection*> LoopConnections::takeMovable(unsigned most) {
  std::vector<LoopConnection*> taken;
  // Room first: a connection that has left must not be lost to a failed
  // allocation.
  taken.reserve(most);
  for (LoopConnection* connection = list_.front(); connection != nullptr && taken.size() < most;) {
    LoopConnection* next = List::next(*connection);
    if (LoopConnection* leaving = connection->leaveIfMovable()) taken.push_back(leaving);
    connection = next;
  }
  return taken;
}

void LoopConnections::cutOff() {
  for (LoopConnection* connection = list_.front(); connection != nullptr;) {
    LoopConnection* next = List::next(*connection);
    connection->cutOff();
    connection = next;
  }
}

void LoopConnection::start(int fd, std::string peer, EventLoop& loop, ProtocolFactory& protocol,
                           const ConnectionLimits& limits, LoopConnections& connections, TlsContext* tls) {
  LoopConnection* connection;
  try {
    connection = new LoopConnection(fd, std::move(peer), loop, protocol, limits, connections);
  } catch (const std::bad_alloc&) {
    // No memory for one more connection: it is refused, counted out as a
    // closed one is, and the loop serves on.
    UniqueFd refused(fd);
    if (connections.openCount_ != nullptr) connections.openCount_->fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  if (tls != nullptr && !connection->beginTls(*tls)) return connection->end();
  // Edge-triggered: each event is taken once, and the connection remembers
  // what the socket may still hold (input_).
  if (!loop.watch(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, *connection)) {
    connection->end();
    return;
  }
  if (connection->phase_ == Phase::Handshaking) return connection->handshake();
  connection->advance();
}

LoopConnection::LoopConnection(int fd, std::string peer, EventLoop& loop, ProtocolFactory& protocol,
                               const ConnectionLimits& limits, LoopConnections& connections)
    : fd_(fd),
      loop_(&loop),
      stream_(fd, std::move(peer), *this, limits),
      protocol_(protocol),
      lifetime_(limits, loop.now()),
      connections_(&connections) {
  join();
}

LoopConnection::~LoopConnection() { leave(); }

void LoopConnection::join() {
  connections_->add(*this);
  if (connections_->counted_) {
    moveLevel(ServiceLevel::OpenConnections, 1);
    moveLevel(ServiceLevel::IdleConnections, 1);
  }
}

void LoopConnection::leave() {
  noteHeadBytes(SessionState::Idle);  // counted again where it arrives
  loop_->sends().drop(*this);
  loop_->reads().drop(*this);
  loop_->cancelTimer(*this);
  loop_->forget(*this);
  if (connections_->counted_) {
    if (phase_ == Phase::Waiting) moveLevel(ServiceLevel::IdleConnections, -1);
    moveLevel(ServiceLevel::OpenConnections, -1);
  }
  connections_->remove(*this);
}

void LoopConnection::end() { delete this; }

void LoopConnection::noteHeadBytes(SessionState held) {
  if (connections_->heads_ == nullptr) return;
  const size_t bytes = held == SessionState::HeadArriving ? session_->input().buffered() : 0;
  if (bytes == headBytes_) return;
  connections_->heads_->change(static_cast<int64_t>(bytes) - static_cast<int64_t>(headBytes_));
  const bool grew = bytes > headBytes_;
  headBytes_ = bytes;
  if (grew) connections_->headGrew(*loop_);
}

SessionState LoopConnection::sessionState() const {
  return session_ != nullptr ? session_->state() : SessionState::Idle;
}

bool LoopConnection::mayMove() const {
  // Nothing of it may wait in this loop's batches or on its timer, and
  // the socket holds nothing that an edge already announced. Half a head
  // may move: it waits in the session, under a deadline that goes along.
  const SessionState held = sessionState();
  // A TLS session moves along only when idle: with nothing pending, no
  // part of a record and no plaintext that the loop has not decrypted.
  return phase_ == Phase::Waiting && (held == SessionState::Idle || held == SessionState::HeadArriving) &&
         unsent_ == UnsentReply::None && input_ == SocketInput::Drained && !connections_->draining() &&
         (tls_ == nullptr || tls_->Session.idle());
}

LoopConnection* LoopConnection::leaveIfMovable() {
  if (!mayMove()) return nullptr;
  // The socket stays open, so it must leave this loop's epoll set itself.
  loop_->unwatch(fd_.get());
  leave();
  return this;
}

void LoopConnection::arrive(EventLoop& loop, LoopConnections& connections) {
  loop_ = &loop;
  connections_ = &connections;
  join();
  if (connections_->draining()) return end();  // it was waiting: a drain closes it
  // Edge-triggered as before; epoll reports at once what arrived while the
  // connection was between loops.
  if (!loop_->watch(fd_.get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, *this)) return end();
  advance();
}

void LoopConnection::enter(Phase phase) {
  if (connections_->counted_ && (phase == Phase::Waiting) != (phase_ == Phase::Waiting)) {
    moveLevel(ServiceLevel::IdleConnections, phase == Phase::Waiting ? 1 : -1);
  }
  phase_ = phase;
}

void LoopConnection::drain() {
  switch (phase_) {
    case Phase::Handshaking: return end();  // nothing to say to a client that has asked nothing
    case Phase::Serving:
      // The task closes the connection after its request. One that waits
      // for its next request itself (readBounded) is woken to see it, from
      // the next round: not in the middle of the drain's walk of the list.
      session().stopAfterCurrentRequest();
      if (stream_.interrupt()) loop_->callSoon(*this);
      return;
    case Phase::Flushing: return;
    case Phase::Waiting:
      if (awaitsBody() || sessionState() == SessionState::Examining) {
        // A request whose head is in is in flight: it is served once its
        // body has come (or its head has been taken in), and the
        // connection closes after it.
        session_->stopAfterCurrentRequest();
        return;
      }
      // Over TLS, close_notify goes last, after any reply: the client can
      // tell the close from a cut.
      if (tls_ != nullptr) tls_->Session.shutdown();
      if (unsent().empty()) return end();
      // The reply that has not left yet goes first; nothing more is read.
      enter(Phase::Flushing);
      loop_->reads().drop(*this);
      if (unsent_ == UnsentReply::None) loop_->sends().queue(*this);
      return;
  }
}

void LoopConnection::cutOff() {
  if (phase_ == Phase::Waiting && awaitsBody()) {
    // The request is served with the body it has, as one whose handler
    // was reading it when the socket was shut.
    ::shutdown(fd_.get(), SHUT_RDWR);
    input_ = SocketInput::PeerFinished;
    return advance();
  }
  if (phase_ != Phase::Serving) return end();
  // The task's reads and writes fail from now on; the events this brings
  // resume it if it waits, and it unwinds.
  ::shutdown(fd_.get(), SHUT_RDWR);
}

void LoopConnection::onEvents(uint32_t events) {
  if ((events & kPeerDone) != 0) {
    input_ = SocketInput::PeerFinished;
  } else if ((events & EPOLLIN) != 0 && input_ == SocketInput::Drained) {
    input_ = SocketInput::MayHaveBytes;
  }
  switch (phase_) {
    case Phase::Handshaking:
      if (unsent_ == UnsentReply::AwaitingRoom && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) {
        unsent_ = UnsentReply::None;  // handshake() sends the rest
      }
      if (input_ != SocketInput::Drained && loop_->reads().usesRing()) {
        loop_->reads().queue(*this);  // onRead goes on from here
        return;
      }
      return handshake();
    case Phase::Serving:
      if (taskWaitsFor_ != 0 && (events & (taskWaitsFor_ | EPOLLHUP | EPOLLERR)) != 0) resumeTask();
      return;
    case Phase::Flushing:
    case Phase::Waiting:
      if (unsent_ == UnsentReply::AwaitingRoom && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) {
        unsent_ = UnsentReply::None;
        loop_->sends().queue(*this);
      }
      if (phase_ == Phase::Flushing) return;  // only its last reply is left to send
      if (shouldRead() && loop_->reads().usesRing()) {
        loop_->reads().queue(*this);  // onRead goes on from here
        return;
      }
      return advance();
  }
}

void LoopConnection::onRead(ssize_t result, std::string_view bytes) {
  if (tls_ != nullptr) return onCiphertext(result, bytes);
  takeRead(result, bytes, ReadBatch::kPieceSize);
  advance();
}

void LoopConnection::onSent(ssize_t result) {
  if (result == -EAGAIN || result == -EWOULDBLOCK) result = 0;
  if (result < 0) return end();  // the peer is gone; nothing else is in progress
  if (tls_ != nullptr) {
    tls_->Session.sent(static_cast<size_t>(result));
  } else {
    session().output().markSent(static_cast<size_t>(result));
  }
  if (!unsent().empty()) {
    // The rest goes when the socket has room again.
    lifetime_.replyWaits(loop_->roundTime(), result > 0);
    unsent_ = UnsentReply::AwaitingRoom;
    return armWaitingTimer();
  }
  lifetime_.replyGone();
  if (phase_ == Phase::Flushing) return end();
  try {
    restIfIdle(sessionState());
    armWaitingTimer();
  } catch (const std::bad_alloc&) {
    end();  // as in advance()
  }
}

void LoopConnection::onSoon() {
  if (phase_ == Phase::Serving && taskWaitsFor_ != 0 && stream_.interruptPending()) return resumeTask();
  if (phase_ == Phase::Waiting) advance();
}

void LoopConnection::onTimer() {
  if (phase_ == Phase::Serving) {
    taskTimedOut_ = true;
    return resumeTask();
  }
  // Waited past a time limit: the connection ends with a reset, whatever
  // it still holds (LoopStream::expire).
  stream_.expire();
  if (awaitsBody() && unsent().empty()) {
    // The body stalled past its limit: the request is served with what
    // came, and its reads fail as a handler's read past the limit does.
    session_->input().noteFailure(Error{"read: i/o timeout"});
    return advance();
  }
  if (phase_ == Phase::Handshaking) return handshakeFailed(/*timedOut=*/true);
  end();  // waited past a time limit
}

bool LoopConnection::waitFor(uint32_t events, std::optional<LoopTime> deadline) {
  taskWaitsFor_ = events;
  taskTimedOut_ = false;
  if (deadline) loop_->setTimer(*this, *deadline);
  TaskRunner::suspend();
  loop_->cancelTimer(*this);
  taskWaitsFor_ = 0;
  return !taskTimedOut_;
}

bool LoopConnection::shouldRead() const {
  return input_ != SocketInput::Drained && (session_ == nullptr || session_->wantsInput());
}

ProtocolSession& LoopConnection::session() {
  if (session_ == nullptr) {
    ByteStream& stream = tls_ != nullptr ? static_cast<ByteStream&>(tls_->Stream) : stream_;
    session_ = tookBytes_ ? protocol_.open(stream, loop_->context()) : protocol_.openFirst(stream, loop_->context());
  }
  return *session_;
}

bool LoopConnection::awaitsBody() const { return sessionState() == SessionState::BodyAwaited; }

void LoopConnection::restIfIdle(SessionState held) {
  if (phase_ == Phase::Waiting && session_ != nullptr && held == SessionState::Idle)
    protocol_.recycle(std::move(session_), loop_->context());
}

void LoopConnection::takeRead(ssize_t result, std::string_view bytes, size_t capacity) {
  InputBuffer& input = session().input();
  if (result > 0) {
    gotBytes_ = true;
    tookBytes_ = true;
    if (input.buffered() == 0) lifetime_.headStarted(loop_->roundTime());
    input.append(bytes);
    // A short read emptied the socket: the next bytes bring a new edge. A
    // peer that has finished brings none: its end is still to be read.
    if (static_cast<size_t>(result) < capacity && input_ == SocketInput::MayHaveBytes) input_ = SocketInput::Drained;
  } else if (result == 0) {
    input.noteEnd();
  } else if (result == -EAGAIN || result == -EWOULDBLOCK) {
    // Nothing there at all: a finished peer would have read as the end.
    input_ = SocketInput::Drained;
  } else if (result != -EINTR) {
    const int error = static_cast<int>(-result);
    input.noteFailure(Error{systemErrorText("read", error), error});
  }
}

void LoopConnection::readAvailable() {
  if (tls_ != nullptr) return readCiphertext();
  while (shouldRead()) {
    // The loop reads into its own scratch, then hands the session exactly
    // the bytes it got: a connection that trickles a head holds no read
    // buffer of its own.
    const std::span<char> scratch = loop_->context().readScratch();
    ssize_t n = plainRecv(fd_.get(), scratch.data(), scratch.size(), 0);
    if (n < 0) n = -errno;
    takeRead(n, std::string_view(scratch.data(), n > 0 ? static_cast<size_t>(n) : 0), scratch.size());
  }
}

void LoopConnection::advance() {
  // The loop's own work for a connection (its reads, the head it parses,
  // its session, the stack of its task, its timer) takes memory. Running
  // out of it costs this connection, never the loop and its others.
  try {
    advanceUnguarded();
  } catch (const std::bad_alloc&) {
    end();
  }
}

void LoopConnection::advanceUnguarded() {
  for (;;) {
    readAvailable();
    if (session_ != nullptr) session_->examineInput();
    // Asked once: what the session holds decides all that follows.
    const SessionState held = sessionState();
    noteHeadBytes(held);
    if (held != SessionState::Ready) {
      if (held == SessionState::BodyAwaited) lifetime_.bodyWaits(loop_->roundTime(), gotBytes_);
      // A head of many fields is taken in a piece a round, the loop's
      // other connections served in between.
      if (held == SessionState::Examining) loop_->callSoon(*this);
      gotBytes_ = false;
      restIfIdle(held);
      return armWaitingTimer();
    }
    gotBytes_ = false;
    loop_->cancelTimer(*this);
    enter(Phase::Serving);
    // The task sends what is still unsent before it serves anything, and
    // reads for itself.
    loop_->sends().drop(*this);
    loop_->reads().drop(*this);
    unsent_ = UnsentReply::None;
    lifetime_.replyGone();
    task_ = loop_->tasks().start(&LoopConnection::runTask, this);
    if (task_ != nullptr) return;  // suspended: an event or the timer goes on with it
    if (!taskEnded()) return;
  }
}

void LoopConnection::armWaitingTimer() {
  if (auto deadline = lifetime_.deadline()) {
    loop_->setTimer(*this, *deadline);
  } else {
    loop_->cancelTimer(*this);
  }
}

void LoopConnection::runTask(void* self) {
  auto* connection = static_cast<LoopConnection*>(self);
  // Nothing may leave a task: its stack has no caller to unwind into, and a
  // throw off its end ends the process. What gets this far escaped every
  // handler of the session (running out of memory outside the stages, say)
  // and costs this connection only, closed along with its session.
  try {
    connection->outcome_ = connection->session().serveBuffered(connection->loop_->context());
  } catch (...) {
    connection->outcome_ = SessionOutcome::Closed;
  }
}

void LoopConnection::resumeTask() {
  if (!loop_->tasks().resume(*task_)) return;
  task_ = nullptr;
  if (taskEnded()) advance();
}

bool LoopConnection::taskEnded() {
  if (outcome_ == SessionOutcome::Closed) {
    if (tls_ != nullptr) {
      // The peer's close_notify, a bare end or a reply that closes: the
      // last word is ours, if the socket takes it (a graceful close has
      // sent it already, and the library sends it once).
      tls_->Session.shutdown();
      (void)sendTlsNow();
    }
    end();
    return false;
  }
  if (tls_ != nullptr && !settleTls()) {
    end();
    return false;
  }
  lifetime_.requestDone(loop_->roundTime(), session().input().buffered() > 0);
  enter(Phase::Waiting);
  if (connections_->draining()) {
    drain();
    return false;
  }
  if (!unsent().empty()) loop_->sends().queue(*this);
  return true;  // bytes of the next request may be buffered or in the socket
}

// TLS: the handshake, then ciphertext in and out around the protocol session.

bool LoopConnection::beginTls(TlsContext& context) {
  auto session = connections_->makeTlsSession_ ? connections_->makeTlsSession_(context) : context.newSession();
  if (!session) {
    appLog("http: TLS handshake with " + stream_.peerAddress() + " not started: " + session.error().Message);
    if (connections_->counted_) countEvent(ServiceEvent::TlsHandshakeFailed);
    return false;
  }
  tls_ = std::make_unique<TlsState>(std::move(*session), stream_);
  enter(Phase::Handshaking);
  lifetime_.handshakeStarted(loop_->now());
  return true;
}

bool LoopConnection::receiveCiphertext(ssize_t result, std::string_view bytes, size_t capacity) {
  if (result > 0) {
    tls_->Session.receive(bytes);
    if (static_cast<size_t>(result) < capacity && input_ == SocketInput::MayHaveBytes) input_ = SocketInput::Drained;
  } else if (result == 0) {
    tls_->Session.receiveEnd();
    tls_->Ended = true;
  } else if (result == -EAGAIN || result == -EWOULDBLOCK) {
    input_ = SocketInput::Drained;
  } else if (result != -EINTR) {
    tls_->ReadError = static_cast<int>(-result);
    return false;
  }
  return true;
}

void LoopConnection::handshake() {
  bool readable = true;
  while (readable && input_ != SocketInput::Drained && !tls_->Ended) {
    const std::span<char> scratch = loop_->context().readScratch();
    ssize_t n = plainRecv(fd_.get(), scratch.data(), scratch.size(), 0);
    if (n < 0) n = -errno;
    readable =
        receiveCiphertext(n, std::string_view(scratch.data(), n > 0 ? static_cast<size_t>(n) : 0), scratch.size());
  }
  const HandshakeProgress progress = readable ? tls_->Session.handshake() : HandshakeProgress::Failed;
  // The flight, or the alert of a failure; a full socket keeps the rest
  // for EPOLLOUT, which comes back here.
  const bool sent = sendTlsNow();
  switch (progress) {
    case HandshakeProgress::Done:
      if (!sent) return handshakeFailed(false);
      return handshakeDone();
    case HandshakeProgress::WantsInput:
      if (!sent) return handshakeFailed(false);
      return armWaitingTimer();
    case HandshakeProgress::Failed: return handshakeFailed(false);
  }
}

void LoopConnection::handshakeDone() {
  if (connections_->counted_) {
    countEvent(ServiceEvent::TlsHandshakeOk);
    if (tls_->Session.resumed()) countEvent(ServiceEvent::TlsResumed);
  }
  lifetime_.handshakeDone(loop_->roundTime());
  enter(Phase::Waiting);
  // The client's first request may have come with its last flight. What
  // the socket could not take of the flight goes as an unsent reply does.
  decrypt();
  advance();
}

void LoopConnection::handshakeFailed(bool timedOut) {
  if (connections_->counted_) {
    countEvent(timedOut ? ServiceEvent::TlsHandshakeTimeout : ServiceEvent::TlsHandshakeFailed);
  }
  end();
}

void LoopConnection::onCiphertext(ssize_t result, std::string_view bytes) {
  const bool received = receiveCiphertext(result, bytes, ReadBatch::kPieceSize);
  if (phase_ == Phase::Handshaking) {
    if (!received) return handshakeFailed(false);
    return handshake();
  }
  if (received) {
    decrypt();
  } else {
    noteReadFailure();
  }
  advance();
}

void LoopConnection::readCiphertext() {
  while (shouldRead()) {
    // The ciphertext is copied into the TLS session, so the scratch is free
    // again for the plaintext.
    const std::span<char> scratch = loop_->context().readScratch();
    ssize_t n = plainRecv(fd_.get(), scratch.data(), scratch.size(), 0);
    if (n < 0) n = -errno;
    if (!receiveCiphertext(n, std::string_view(scratch.data(), n > 0 ? static_cast<size_t>(n) : 0), scratch.size())) {
      return noteReadFailure();
    }
    if (n > 0 || tls_->Ended) decrypt();
  }
}

void LoopConnection::noteReadFailure() {
  const int error = tls_->ReadError;
  session().input().noteFailure(Error{systemErrorText("read", error), error});
}

void LoopConnection::decrypt() {
  TlsSession& tls = tls_->Session;
  const std::span<char> scratch = loop_->context().readScratch();
  for (;;) {
    const TlsRead got = tls.read(scratch);
    switch (got.State) {
      case TlsReadState::WantsInput: return;
      case TlsReadState::Data: {
        // A session is opened only for plaintext: a keep-alive connection
        // whose client sends a ticket's acknowledgement holds none.
        InputBuffer& input = session().input();
        gotBytes_ = true;
        if (input.buffered() == 0) lifetime_.headStarted(loop_->roundTime());
        input.append(std::string_view(scratch.data(), got.Bytes));
        tookBytes_ = true;
        continue;
      }
      // close_notify and a bare end both end the input.
      case TlsReadState::Closed:
      case TlsReadState::Truncated: session().input().noteEnd(); return;
      case TlsReadState::Failed:
        session().input().noteFailure(Error{"read: " + tls.failure()});
        (void)sendTlsNow();  // the alert, if the library has one
        return;
    }
  }
}

bool LoopConnection::settleTls() {
  OutputBuffer& output = session().output();
  if (!output.pending().empty()) {
    if (!tls_->Session.write(output.pending())) return false;
    output.markSent(output.pending().size());
  }
  decrypt();
  return true;
}

bool LoopConnection::sendTlsNow() {
  TlsSession& tls = tls_->Session;
  for (;;) {
    const std::span<const std::byte> pending = tls.pendingOutput();
    if (pending.empty()) return true;
    const ssize_t n = plainSend(fd_.get(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      tls.sent(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      unsent_ = UnsentReply::AwaitingRoom;
      return true;
    }
    return false;
  }
}

std::string_view LoopConnection::tlsUnsent() const {
  const std::span<const std::byte> pending = tls_->Session.pendingOutput();
  return std::string_view(reinterpret_cast<const char*>(pending.data()), pending.size());
}

}  // namespace encore
