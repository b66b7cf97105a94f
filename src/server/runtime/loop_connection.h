// One accepted connection as its event loop sees it. While no request runs,
// the loop reads the socket itself (with the round's other readable
// connections, where it can) and feeds the bytes to the connection's
// protocol session: a waiting connection, even one holding half a head,
// costs its descriptor, this struct and the bytes it sent. Once the session
// has work, a task serves the buffered requests one after another; a read
// or write that would block suspends only that task. When the task has
// served what was buffered it ends, and the connection waits in the loop
// again; the last reply it wrote goes out at the end of the loop's round,
// together with the other connections' replies.
//
// Its life is three phases, and it ends in one place (end()):
//
//   Waiting ──whole head, or end of input──> Serving ──task ends──> Waiting
//      │                                        │
//      └──drain with a reply still unsent──> Flushing ──reply gone──> end
//
// A time limit, a peer that is gone, a drain of a connection with nothing
// left to send, or a task that ends the connection also end it.
//
// Over TLS, a connection begins in a fourth phase, Handshaking, which the
// loop runs by itself, without a task or a protocol session: it hands the
// ciphertext it reads to the TLS session and sends that session's flights
// with plain non-blocking sends, under the handshake's time limit. A
// handshake that fails (plain HTTP sent to the port, garbage, a refused
// application protocol) sends its alert, if it has one, and the connection
// ends, the protocol having seen nothing. One that succeeds goes on to
// Waiting, and from then on the protocol sees plaintext only, through the
// same interfaces as over clear text: what the loop reads is decrypted into
// the session's input; the last reply of a task is encrypted into the TLS
// session's pending output, which is what the round's batch sends; and the
// task's stream is a TlsStream over the connection's LoopStream.
//
//   Handshaking ──done──> Waiting ...        Handshaking ──failed, timed out──> end
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "server/runtime/connection_lifetime.h"
#include "server/runtime/event_loop.h"
#include "server/runtime/head_budget.h"
#include "server/runtime/intrusive_list.h"
#include "server/runtime/loop_stream.h"
#include "server/runtime/protocol_session.h"
#include "server/runtime/read_batch.h"
#include "server/runtime/send_batch.h"
#include "server/tls/tls_engine.h"

namespace encore {

class LoopConnections;

// Makes a TLS connection's session from its context.
using TlsSessionMaker = std::function<Result<TlsSession>(TlsContext&)>;

class LoopConnection final : public EventLoop::Watcher,
                             public SocketWaiter,
                             public BatchedSender,
                             public BatchedReader {
 public:
  // Takes ownership of the connected, non-blocking socket `fd` and starts
  // watching it, with a session that `protocol` opens; with `tls`, behind
  // a TLS handshake (under limits.HandshakeTimeout, if set). The connection
  // deletes itself when it is over.
  static void start(int fd, std::string peer, EventLoop& loop, ProtocolFactory& protocol,
                    const ConnectionLimits& limits, LoopConnections& connections, TlsContext* tls = nullptr);

  // Leaves its loop, socket open and session kept, when it may move: it
  // waits for a request (none runs, none is being gathered), nothing of it
  // waits to be sent, and its socket holds nothing epoll has announced.
  // A TLS connection moves only past its handshake, with its TLS session
  // idle (nothing to send, nothing received and not yet decrypted), and it
  // takes that session along: the session keeps nothing in its thread.
  // Returns itself then, else null. Another loop takes it in with arrive().
  LoopConnection* leaveIfMovable();
  // Joins `loop` and `connections`, on their thread, and goes on there.
  void arrive(EventLoop& loop, LoopConnections& connections);

  void onEvents(uint32_t events) override;
  void onTimer() override;
  void onSoon() override;
  bool waitFor(uint32_t events, std::optional<LoopTime> deadline) override;
  LoopTime now() const override { return loop_->now(); }
  int sendFd() const override { return fd_.get(); }
  std::string_view unsent() const override {
    if (tls_ != nullptr) return tlsUnsent();
    return session_ != nullptr ? session_->output().pending() : std::string_view();
  }
  void onSent(ssize_t result) override;
  int readFd() const override { return fd_.get(); }
  void onRead(ssize_t result, std::string_view bytes) override;

 private:
  friend class LoopConnections;

  enum class Phase {
    Handshaking,  // TLS only: the loop runs the handshake; no session yet
    Waiting,      // no request runs: the loop reads for the session
    Serving,      // a task serves the buffered requests
    Flushing,     // draining: the last reply goes, then the connection ends
  };
  // What the socket may hold for us, as far as epoll's edges tell.
  enum class SocketInput {
    Drained,       // a read came back short: the next bytes bring an edge
    MayHaveBytes,  // an edge came, and no read has emptied the socket since
    PeerFinished,  // the peer has shut its side: read on until the end,
                   // which no further edge will announce
  };
  // Where the reply left unsent by the last task stands.
  enum class UnsentReply {
    None,          // nothing waits, or it waits in the round's send batch
    AwaitingRoom,  // the socket was full: sent when epoll reports room
  };

  LoopConnection(int fd, std::string peer, EventLoop& loop, ProtocolFactory& protocol, const ConnectionLimits& limits,
                 LoopConnections& connections);
  ~LoopConnection();

  // The one way a connection ends: it leaves the loop, and its socket closes.
  void end();
  // Joins the list of connections_ (and the counters); leave() undoes it
  // and everything the loop holds of the connection.
  void join();
  void leave();
  bool mayMove() const;
  void enter(Phase phase);
  // Closes now if nothing is left to do, else once the current request is
  // served or the unsent reply has gone.
  void drain();
  void cutOff();

  // Whether the session takes input that the socket may hold.
  bool shouldRead() const;
  // Adds what a read (of at most `capacity` bytes) returned to the input.
  void takeRead(ssize_t result, std::string_view bytes, size_t capacity);
  // Reads what the socket has into the session's input, without blocking.
  void readAvailable();
  // The session, opened anew if the connection was resting.
  ProtocolSession& session();
  // Hands the session back to the protocol if `held`, its state, is Idle:
  // nothing buffered, nothing unsent, nothing carried to the next request.
  void restIfIdle(SessionState held);
  // What the session holds; Idle while the connection rests without one.
  SessionState sessionState() const;
  // Counts what `held` says of the bytes of an unfinished head against the
  // head budget.
  void noteHeadBytes(SessionState held);
  // Whether the session waits for the rest of a request body, which the
  // loop gathers without a task, under the body's time limit, so that a
  // stalled upload holds its bytes and no stack.
  bool awaitsBody() const;
  // Moves a waiting connection on: reads, starts a task for buffered
  // requests, or waits (with its timer). Ends the connection when memory
  // runs out on the way (advanceUnguarded throws then).
  void advance();
  void advanceUnguarded();
  // When a waiting connection must give up: its lifetime's limit, or the
  // time a client has to take more of an unsent reply.
  void armWaitingTimer();
  // What follows the end of a task: false when the connection has ended
  // or only waits to flush its reply.
  bool taskEnded();
  void resumeTask();
  static void runTask(void* self);

  // TLS (tls_ set). Makes the TLS session and enters Handshaking; false
  // when no session could be made.
  bool beginTls(TlsContext& context);
  // Reads what the socket holds, hands it to the TLS session, advances the
  // handshake and sends its flight; goes on to Waiting once it is done.
  void handshake();
  void handshakeDone();
  // A handshake that failed or timed out: counted, then the connection ends.
  void handshakeFailed(bool timedOut);
  // Takes what a read returned into the TLS session; false when the socket
  // failed (the error in tls_).
  bool receiveCiphertext(ssize_t result, std::string_view bytes, size_t capacity);
  // What readAvailable and onRead do past the handshake: ciphertext in,
  // plaintext into the session's input.
  void readCiphertext();
  void onCiphertext(ssize_t result, std::string_view bytes);
  // Decrypts all that the TLS session can into the session's input, so that
  // nothing waits there that no edge of the socket would announce again.
  void decrypt();
  // The socket failed under a read: the session's input fails.
  void noteReadFailure();
  // At the end of a task: the last reply, encrypted into the TLS session's
  // pending output, and what the task's reads left, decrypted. False when
  // the TLS session can take no more.
  bool settleTls();
  // Sends the TLS session's pending output at once with plain non-blocking
  // sends; a full socket leaves the rest for EPOLLOUT. False when the
  // socket failed.
  bool sendTlsNow();
  std::string_view tlsUnsent() const;

  struct TlsState;

  UniqueFd fd_;      // closing it also takes the socket out of the epoll set
  EventLoop* loop_;  // the loop and list it is on: it may move to another
  LoopStream stream_;
  ProtocolFactory& protocol_;
  std::unique_ptr<ProtocolSession> session_;  // null while the connection rests
  ConnectionLifetime lifetime_;
  Phase phase_ = Phase::Waiting;
  SocketInput input_ = SocketInput::Drained;  // epoll reports what a new socket holds
  UnsentReply unsent_ = UnsentReply::None;
  // Serving: the task, the events its suspension waits for (0 while it
  // runs), whether its deadline passed, and what it answered once over.
  Task* task_ = nullptr;
  uint32_t taskWaitsFor_ = 0;
  bool taskTimedOut_ = false;
  bool gotBytes_ = false;  // bytes have come since the loop last looked for work
  // Bytes have come on this connection: sessions opened from now on are
  // not its first (ProtocolFactory::openFirst).
  bool tookBytes_ = false;
  SessionOutcome outcome_ = SessionOutcome::NeedInput;
  size_t headBytes_ = 0;  // of an unfinished head, as counted in the head budget
  LoopConnections* connections_;
  ListLinks<LoopConnection> place_;  // in connections_
  // Null for clear text. The TLS session, the task's TlsStream over
  // stream_, and what the loop knows of the ciphertext input; it moves
  // between loops with the connection.
  std::unique_ptr<TlsState> tls_;
};

// The connections of one loop, so that a drain reaches them all. Not
// thread-safe: one per loop, used on its thread.
class LoopConnections {
 public:
  // `openCount`, when given, is how many connections this loop has open,
  // so that other loops can see how busy it is: whoever accepts a
  // connection for this loop counts it in, and the list counts it out when
  // it closes.
  // With `counted`, the connections also show in the service counters.
  // `heads`, when given, is the budget of unfinished head bytes that this
  // loop's connections share with the other loops' (head_budget.h).
  explicit LoopConnections(std::atomic<unsigned>* openCount = nullptr, bool counted = false,
                           HeadBudget* heads = nullptr)
      : openCount_(openCount), counted_(counted), heads_(heads) {}

  // Closes the waiting connections at once; those serving a request close
  // after it, those with a reply still unsent once it has gone. `drained`
  // runs once no connection is left.
  void drain(std::function<void()> drained);
  // The end of a drain's time: every connection left is cut off (its
  // socket shut both ways), so that requests in flight fail and finish now,
  // their access-log lines included.
  void cutOff();
  bool draining() const { return draining_; }

  // Up to `most` of the connections that may move to another loop now
  // (see LoopConnection::leaveIfMovable), which leave this loop for another
  // to take in with LoopConnection::arrive.
  std::vector<LoopConnection*> takeMovable(unsigned most);

  // Makes the TLS sessions of connections that start from now on with
  // `maker` rather than with their context's newSession(): tests put in one
  // that fails, as a context out of memory would.
  void makeTlsSessionsWith(TlsSessionMaker maker) { makeTlsSession_ = std::move(maker); }

 private:
  friend class LoopConnection;
  void add(LoopConnection& connection);
  void remove(LoopConnection& connection);
  // A head of one of these connections grew: over the budget, the waiting
  // connections with the most unfinished head bytes close at the end of
  // the round, the largest first, until the sum is under it again.
  void headGrew(EventLoop& loop);
  void shedHeads();

  using List = IntrusiveList<LoopConnection, &LoopConnection::place_>;
  List list_;
  std::atomic<unsigned>* openCount_;
  const bool counted_;
  HeadBudget* const heads_;
  bool shedding_ = false;  // shedHeads is due at the end of the round
  // What was shed since the last line about it, which goes out at most once
  // a second.
  LoopTime loggedAt_{};
  bool logged_ = false;
  uint64_t shedConnections_ = 0;
  uint64_t shedBytes_ = 0;
  bool draining_ = false;
  std::function<void()> drained_;
  TlsSessionMaker makeTlsSession_;  // empty: the context's newSession()
};

}  // namespace encore
