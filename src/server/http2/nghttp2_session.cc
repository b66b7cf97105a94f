// The HTTP/2 session over nghttp2: the only file that sees the library.
// nghttp2 does the framing, HPACK, flow control and the message checks of
// RFC 9113 §8 (pseudo-header fields, connection-specific fields,
// content-length against the DATA received), which it answers with
// RST_STREAM PROTOCOL_ERROR; what is left here is turning a stream into a
// Request, its reply into frames, and running the streams' tasks.
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/app_log.h"
#include "common/service_counters.h"
#include "media_type/sniff.h"
#include "server/http/content_length.h"
#include "server/http/host_syntax.h"
#include "server/http/http_date.h"
#include "server/http/url.h"
#include "server/http2/http2_session.h"
#include "server/runtime/input_buffer.h"
#include "server/runtime/loop_context.h"
#include "server/runtime/output_buffer.h"
#include "server/runtime/task.h"

namespace encore {
namespace {

// A reply's bytes that wait to be framed before its task waits for room:
// four DATA frames of the default size.
constexpr size_t kStreamOutputLimit = 64 * 1024;
// As for HTTP/1, a body of at most this much is held back until the
// handler returns, so that the reply announces its exact length.
constexpr size_t kHeldBackBody = 2048;
// Frames are written to the socket in pieces of about this size.
constexpr size_t kSendPiece = 64 * 1024;
// How long a closing connection waits for the peer (see HttpConnection).
constexpr std::chrono::milliseconds kLinger{500};
// Frames are read from the socket in pieces of this size. nghttp2 counts
// the acknowledgements it owes (of SETTINGS and PING) per piece taken in:
// a piece holds more PINGs than it lets wait (kMaxOwedAcks), so that a
// flood of them, sent faster than their answers are read, ends the
// connection rather than growing what waits to be sent.
constexpr size_t kReadPiece = 32 * 1024;
constexpr size_t kMaxOwedAcks = 1000;
// Streams a peer may reset (or have reset) in a burst, and then each
// second: past them it is opening and cancelling requests for the work
// they cost, and the connection ends with GOAWAY.
constexpr uint64_t kResetBurst = 1000;
constexpr uint64_t kResetsPerSecond = 33;
// The opaque data of the PING that times a drain's first GOAWAY.
constexpr uint8_t kDrainPing[8] = {'d', 'r', 'a', 'i', 'n', 'i', 'n', 'g'};

// Reply fields that belong to one HTTP/1 connection and are never sent in
// HTTP/2 (RFC 9113 §8.2.2).
bool isConnectionSpecific(std::string_view name) {
  return name == "Connection" || name == "Keep-Alive" || name == "Proxy-Connection" || name == "Transfer-Encoding" ||
         name == "Upgrade";
}

std::string lowerCase(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string_view textOf(const uint8_t* bytes, size_t length) {
  return std::string_view(reinterpret_cast<const char*>(bytes), length);
}

class Http2Session;

// One stream: its request as it arrives, its body as received, and its
// reply as the handler writes it.
struct StreamState {
  StreamState(Http2Session& session, int32_t id) : Session(session), Id(id) {}
  const LevelRaised Open{ServiceLevel::Http2StreamsOpen};
  Http2Session& Session;
  const int32_t Id;
  Request Req;
  std::string PathField;
  std::string AuthorityField;
  bool HasAuthority = false;
  std::string HostField;
  bool HasHost = false;
  size_t HeaderListSize = 0;
  bool TooLarge = false;   // the header list outgrew the bound
  bool Malformed = false;  // a field nghttp2 found invalid (an upper-case name, say)
  bool HeadDone = false;
  bool Started = false;  // the task was started (and may have ended)
  // The body received and not yet read, and whether the peer ended it.
  std::string BodyIn;
  size_t BodyRead = 0;
  bool BodyEnded = false;
  // The stream was closed or reset: the task's reads and writes fail.
  bool Closed = false;
  // The reply.
  HeaderMap ReplyHeaders;
  // 0 until chosen, minus the status once chosen, the status once sent.
  int Status = 0;
  bool NoBody = false;
  std::string Out;
  size_t OutSent = 0;
  bool OutEnded = false;
  bool Deferred = false;   // nghttp2 waits for resume_data
  bool Submitted = false;  // the reply's HEADERS are submitted
  // The task, while it is suspended; null when none was started or it ended.
  Task* Running = nullptr;
  enum class Wait { Nothing, Body, Room } Waiting = Wait::Nothing;

  size_t unsent() const { return Out.size() - OutSent; }
  bool runnable() const {
    if (Running == nullptr) return false;
    if (Waiting == Wait::Body) return Closed || BodyEnded || BodyRead < BodyIn.size();
    if (Waiting == Wait::Room) return Closed || unsent() < kStreamOutputLimit;
    return false;
  }
};

class Http2Session final : public ProtocolSession {
 public:
  Http2Session(ByteStream& stream, RequestHandler& handler, std::string_view received)
      : stream_(stream), handler_(handler), input_(stream), output_(stream) {
    if (!received.empty()) input_.append(received);
  }
  ~Http2Session() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  InputBuffer& input() override { return input_; }
  OutputBuffer& output() override { return output_; }
  bool wantsInput() const override { return !serving_ && !input_.exhausted(); }
  void examineInput() override {}
  SessionState state() const override {
    if (serving_) return SessionState::Serving;
    // Never Idle: the connection's state lives here, and is not to be handed
    // back to a factory while the connection lasts.
    return SessionState::Ready;
  }
  SessionOutcome serveBuffered(LoopContext& loop) override;
  void stopAfterCurrentRequest() override { stopping_ = true; }

  // For the streams' tasks.
  Result<size_t> readBody(StreamState& stream, char* buffer, size_t capacity);
  Result<size_t> writeBody(StreamState& stream, std::string_view bytes);
  Result<int64_t> writeFileBody(StreamState& stream, int fd, int64_t offset, int64_t length);
  // Offers what the handler queued to be sent (its status first, once the
  // body is past what is held back to frame it whole), then waits while the
  // stream has its limit unsent.
  void offerQueued(StreamState& stream);
  void commit(StreamState& stream, bool handlerDone);

 private:
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                      const uint8_t* value, size_t valueLength, uint8_t flags, void* self);
  static int onInvalidHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t*, size_t, const uint8_t*,
                             size_t, uint8_t, void* self);
  static int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t length, void* self);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t errorCode, void* self);
  static int onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void*);
  static ssize_t readReply(nghttp2_session*, int32_t id, uint8_t* buffer, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void* self);
  static void runStream(void* stream);

  bool begin();
  // Takes in frames and serves their streams until the connection ends.
  void serveFrames();
  // Hands received bytes to nghttp2; false on a connection error, whose
  // GOAWAY nghttp2 has queued.
  bool take(std::string_view received);
  // What the next read waits under (see ByteStream::ReadBound), and
  // whether it is counted anew.
  ByteStream::ReadBound readBound(bool& restart);
  // A drain's steps: GOAWAY with the highest stream id and a PING, then,
  // once the PING's answer shows the peer has seen it, GOAWAY with the
  // last stream id taken.
  bool beginDrain();  // false when the socket failed
  void finishDrain();
  StreamState* find(int32_t id) {
    auto found = streams_.find(id);
    return found == streams_.end() ? nullptr : found->second.get();
  }
  // Fills the request from its pseudo-header fields once its head is in;
  // false for a malformed one, which the stream's reset answers.
  bool completeRequest(StreamState& stream);
  void headComplete(StreamState& stream);
  // The server's own reply, which no handler sees (and the access log not).
  void replyWithoutHandler(StreamState& stream, int status, std::string_view body);
  // What a finished task left unread of its body opens the windows again.
  void releaseUnread(StreamState& stream);
  // Runs the tasks that can go on, until none can; false when none ran.
  bool runTasks();
  void resume(StreamState& stream);
  void forgetIfDone(int32_t id);
  // Writes what nghttp2 has to send; false when the socket failed.
  bool sendPending();
  void wake(StreamState& stream) {
    if (stream.Deferred && !stream.Closed) {
      stream.Deferred = false;
      nghttp2_session_resume_data(session_, stream.Id);
    }
  }

  ByteStream& stream_;
  RequestHandler& handler_;
  InputBuffer input_;
  OutputBuffer output_;
  nghttp2_session* session_ = nullptr;
  LoopContext* loop_ = nullptr;
  TaskRunner tasks_;
  std::map<int32_t, std::unique_ptr<StreamState>> streams_;
  std::vector<int32_t> toStart_;  // streams whose heads are complete, in order
  std::string sendBuffer_;
  std::string peer_;
  bool serving_ = false;
  bool stopping_ = false;
  enum class Drain { None, Noticed, Final } drain_ = Drain::None;
  std::unique_ptr<char[]> readPiece_;
  // Reply bytes framed as DATA, and as of the last read; a stream whose
  // header block is arriving, as of the last read.
  uint64_t dataSent_ = 0;
  uint64_t dataSentAtRead_ = 0;
  int32_t headStreamAtRead_ = 0;
};

class Http2Body final : public BodyReader {
 public:
  explicit Http2Body(StreamState& stream) : stream_(stream) {}
  Result<size_t> read(char* buffer, size_t capacity) override {
    if (given_up_) return fail("http: body given up");
    return stream_.Session.readBody(stream_, buffer, capacity);
  }
  void close() override { given_up_ = true; }

 private:
  StreamState& stream_;
  bool given_up_ = false;
};

class Http2Reply final : public ResponseSink {
 public:
  explicit Http2Reply(StreamState& stream) : stream_(stream) {}
  HeaderMap& headers() override { return stream_.ReplyHeaders; }
  void writeHeader(int status) override {
    if (stream_.Status != 0 || status_ != 0) return;
    status_ = status;
  }
  Result<size_t> write(std::string_view bytes) override {
    settleStatus();
    return stream_.Session.writeBody(stream_, bytes);
  }
  Result<int64_t> writeFile(int fd, int64_t offset, int64_t length) override {
    settleStatus();
    return stream_.Session.writeFileBody(stream_, fd, offset, length);
  }
  // After the handler: a reply with no status gets 200, and goes out whole.
  void finish() {
    settleStatus();
    stream_.Session.commit(stream_, /*handlerDone=*/true);
  }

 private:
  void settleStatus() {
    if (status_ == 0) status_ = 200;
    if (stream_.Status == 0) stream_.Status = -status_;  // chosen, not yet sent
  }
  StreamState& stream_;
  int status_ = 0;
};

bool Http2Session::begin() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_invalid_header_callback(callbacks, onInvalidHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, onFrameSent);
  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // A stream's window opens as its handler reads the body, so that an
  // upload nobody reads holds at most one window's worth here.
  nghttp2_option_set_no_auto_window_update(options, 1);
  nghttp2_option_set_max_deflate_dynamic_table_size(options, 4096);
  // A header block may span what the header list's bound takes in frames of
  // the default size, and a few more; beyond that a flood of CONTINUATION
  // frames ends the connection (GOAWAY) rather than being decoded.
  nghttp2_option_set_max_continuations(options, kHttp2MaxHeaderListSize / 16384 + 8);
  nghttp2_option_set_max_outbound_ack(options, kMaxOwedAcks);
  nghttp2_option_set_stream_reset_rate_limit(options, kResetBurst, kResetsPerSecond);
  const int made = nghttp2_session_server_new2(&session_, callbacks, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) return false;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kHttp2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHttp2MaxHeaderListSize},
  };
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
}

int Http2Session::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& session = *static_cast<Http2Session*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = std::make_unique<StreamState>(session, frame->hd.stream_id);
  stream->Req.ProtoMajor = 2;
  stream->Req.ProtoMinor = 0;
  stream->Req.ContentLength = -1;
  session.streams_[frame->hd.stream_id] = std::move(stream);
  return 0;
}

int Http2Session::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                           const uint8_t* value, size_t valueLength, uint8_t, void* self) {
  auto& session = *static_cast<Http2Session*>(self);
  StreamState* stream = session.find(frame->hd.stream_id);
  // Trailers, and fields of a stream already given up, are not kept.
  if (stream == nullptr || stream->HeadDone || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  stream->HeaderListSize += nameLength + valueLength + 32;
  if (stream->HeaderListSize > kHttp2MaxHeaderListSize) stream->TooLarge = true;
  if (stream->TooLarge) return 0;
  const std::string_view key = textOf(name, nameLength);
  // Field names are lower case in HTTP/2 (RFC 9113 §8.2.1): nghttp2 lets an
  // upper-case one through, which makes the request malformed.
  if (std::any_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    stream->Malformed = true;
    return 0;
  }
  const std::string_view text = textOf(value, valueLength);
  Request& request = stream->Req;
  if (key == ":method") {
    request.Method = text;
  } else if (key == ":path") {
    stream->PathField = text;
  } else if (key == ":authority") {
    stream->AuthorityField = text;
    stream->HasAuthority = true;
  } else if (key == ":scheme" || key == ":protocol") {
    // The scheme is the connection's; nothing of it reaches the handler.
  } else if (key == "host") {
    stream->HostField = text;
    stream->HasHost = true;
  } else {
    request.Headers.add(canonicalHeaderName(key), std::string(text));
  }
  return 0;
}

// nghttp2 would drop the field and serve the rest; RFC 9113 §8.2.1 makes
// the request malformed.
int Http2Session::onInvalidHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t*, size_t, const uint8_t*,
                                  size_t, uint8_t, void* self) {
  if (StreamState* stream = static_cast<Http2Session*>(self)->find(frame->hd.stream_id)) stream->Malformed = true;
  return 0;
}

bool Http2Session::completeRequest(StreamState& stream) {
  if (stream.Malformed) return false;
  Request& request = stream.Req;
  // :authority plays the Host header's part, held to the same grammar; a
  // Host field stands in for it when it is absent, and must agree with it
  // when both come.
  if (stream.HasAuthority && stream.HasHost && stream.AuthorityField != stream.HostField) return false;
  request.Host = stream.HasAuthority ? stream.AuthorityField : stream.HostField;
  if (!isValidHostValue(request.Host)) return false;
  if (request.Method == "CONNECT") {
    request.Target = request.Host;
  } else {
    request.Target = stream.PathField;
    const std::string_view target = request.Target;
    const size_t question = target.find('?');
    if (question != std::string_view::npos) request.RawQuery = target.substr(question + 1);
    if (target != "*") {
      auto path = percentDecode(target.substr(0, question));
      if (!path) return false;
      request.Path = std::move(*path);
    }
  }
  if (const auto* lengths = request.Headers.find("Content-Length")) {
    // nghttp2 has checked that it is one length and that DATA keeps to it.
    if (auto length = parseContentLength(lengths->front())) request.ContentLength = *length;
  }
  return true;
}

int Http2Session::onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& session = *static_cast<Http2Session*>(self);
  if (frame->hd.type == NGHTTP2_GOAWAY) countEvent(ServiceEvent::Http2GoawayReceived);
  if (frame->hd.type == NGHTTP2_RST_STREAM) countEvent(ServiceEvent::Http2ResetReceived);
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0 &&
      std::memcmp(frame->ping.opaque_data, kDrainPing, sizeof kDrainPing) == 0) {
    session.finishDrain();
    return 0;
  }
  StreamState* stream = session.find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !stream->HeadDone) {
    stream->HeadDone = true;
    if (ends) {
      stream->BodyEnded = true;
      if (stream->Req.ContentLength < 0) stream->Req.ContentLength = 0;
    }
    session.headComplete(*stream);
    return 0;
  }
  if (ends) stream->BodyEnded = true;
  return 0;
}

void Http2Session::headComplete(StreamState& stream) {
  if (stream.TooLarge) {
    replyWithoutHandler(stream, 431, "431 Request Header Fields Too Large");
    return;
  }
  if (!completeRequest(stream)) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.Id, NGHTTP2_PROTOCOL_ERROR);
    stream.Closed = true;
    return;
  }
  // As over HTTP/1, the server answers "OPTIONS *" itself: 200, no body.
  if (stream.Req.Method == "OPTIONS" && stream.Req.Target == "*") {
    replyWithoutHandler(stream, 200, "");
    return;
  }
  toStart_.push_back(stream.Id);
}

void Http2Session::replyWithoutHandler(StreamState& stream, int status, std::string_view body) {
  stream.Started = true;
  if (!body.empty()) stream.ReplyHeaders.set("Content-Type", "text/plain; charset=utf-8");
  stream.Out = body;
  stream.Status = -status;
  stream.OutEnded = true;
  commit(stream, true);
}

int Http2Session::onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void*) {
  if (frame->hd.type == NGHTTP2_GOAWAY) countEvent(ServiceEvent::Http2GoawaySent);
  if (frame->hd.type == NGHTTP2_RST_STREAM) countEvent(ServiceEvent::Http2ResetSent);
  return 0;
}

int Http2Session::onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t length,
                              void* self) {
  auto& owner = *static_cast<Http2Session*>(self);
  StreamState* stream = owner.find(id);
  if (stream == nullptr || stream->Closed || (stream->Started && stream->Running == nullptr)) {
    // Nobody will read it: its window opens at once.
    nghttp2_session_consume(session, id, length);
    return 0;
  }
  // Compacted as it is read: what is kept is at most one window.
  if (stream->BodyRead == stream->BodyIn.size()) {
    stream->BodyIn.clear();
    stream->BodyRead = 0;
  }
  stream->BodyIn.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

int Http2Session::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* self) {
  auto& session = *static_cast<Http2Session*>(self);
  StreamState* stream = session.find(id);
  if (stream == nullptr) return 0;
  stream->Closed = true;
  session.forgetIfDone(id);
  return 0;
}

void Http2Session::forgetIfDone(int32_t id) {
  StreamState* stream = find(id);
  if (stream == nullptr || !stream->Closed) return;
  // A task still running holds the stream; it is forgotten once the task ends.
  if (stream->Running != nullptr) return;
  if (!stream->Started && std::find(toStart_.begin(), toStart_.end(), id) != toStart_.end()) {
    toStart_.erase(std::find(toStart_.begin(), toStart_.end(), id));
  }
  streams_.erase(id);
}

Result<size_t> Http2Session::readBody(StreamState& stream, char* buffer, size_t capacity) {
  while (stream.BodyRead == stream.BodyIn.size() && !stream.BodyEnded && !stream.Closed) {
    stream.Waiting = StreamState::Wait::Body;
    TaskRunner::suspend();
    stream.Waiting = StreamState::Wait::Nothing;
  }
  const size_t available = stream.BodyIn.size() - stream.BodyRead;
  if (available == 0) {
    if (stream.BodyEnded) return size_t{0};
    return fail("read: stream reset");
  }
  const size_t n = std::min(available, capacity);
  std::memcpy(buffer, stream.BodyIn.data() + stream.BodyRead, n);
  stream.BodyRead += n;
  if (!stream.Closed) nghttp2_session_consume(session_, stream.Id, n);
  return n;
}

Result<size_t> Http2Session::writeBody(StreamState& stream, std::string_view bytes) {
  if (stream.NoBody) return bytes.size();
  if (stream.Closed) return fail("write: stream reset");
  stream.Out.append(bytes);
  offerQueued(stream);
  if (stream.Closed) return fail("write: stream reset");
  return bytes.size();
}

void Http2Session::offerQueued(StreamState& stream) {
  if (stream.Status <= 0 && stream.Out.size() > kHeldBackBody) commit(stream, false);
  wake(stream);
  while (stream.unsent() >= kStreamOutputLimit && !stream.Closed) {
    stream.Waiting = StreamState::Wait::Room;
    TaskRunner::suspend();
    stream.Waiting = StreamState::Wait::Nothing;
  }
}

Result<int64_t> Http2Session::writeFileBody(StreamState& stream, int fd, int64_t offset, int64_t length) {
  constexpr size_t kPiece = 16 * 1024;
  if (stream.NoBody) return length;
  int64_t done = 0;
  while (done < length) {
    if (stream.Closed) return fail("write: stream reset");
    const size_t want = static_cast<size_t>(std::min<int64_t>(length - done, kPiece));
    // Read straight into the reply's buffer, after what is still unsent.
    if (stream.OutSent == stream.Out.size()) {
      stream.Out.clear();
      stream.OutSent = 0;
    }
    const size_t at = stream.Out.size();
    stream.Out.resize(at + want);
    ssize_t n;
    do {
      n = ::pread(fd, stream.Out.data() + at, want, offset + done);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      stream.Out.resize(at);
      return fail(std::string("read: ") + std::strerror(errno), errno);
    }
    stream.Out.resize(at + static_cast<size_t>(n));
    if (n == 0) break;  // the file shrank
    done += n;
    offerQueued(stream);
  }
  return done;
}

void Http2Session::commit(StreamState& stream, bool handlerDone) {
  if (handlerDone) stream.OutEnded = true;
  if (stream.Status > 0) {
    wake(stream);
    return;
  }
  if (stream.Closed) return;
  const int status = stream.Status < 0 ? -stream.Status : 200;
  stream.Status = status;
  const bool isHead = stream.Req.Method == "HEAD";
  const bool bodiless = status / 100 == 1 || status == 204 || status == 304;
  HeaderMap& headers = stream.ReplyHeaders;
  // As HTTP/1 frames it: a body held back whole gets its exact length, a
  // longer one keeps a length the handler declared; a missing type is
  // sniffed from the first bytes.
  if (bodiless) {
    headers.remove("Content-Length");
    if (status == 304) headers.remove("Content-Type");
  } else if (handlerDone && !(isHead && headers.contains("Content-Length"))) {
    // A HEAD reply keeps the length its handler declared for the GET.
    headers.set("Content-Length", std::to_string(stream.Out.size()));
  }
  if (const auto* declared = headers.find("Content-Length")) {
    if (!parseContentLength(declared->front())) headers.remove("Content-Length");
  }
  if (!bodiless && !headers.contains("Content-Type") && !headers.contains("Content-Encoding") && !stream.Out.empty()) {
    headers.set("Content-Type", sniffMediaType(std::string_view(stream.Out).substr(0, 512)));
  }
  if (!headers.contains("Date")) {
    LoopContext& loop = *loop_;
    headers.set("Date", loop.replyDate().of(loop.clock().wall(), [](std::time_t second, std::string& text) {
      text = formatHttpDate(second);
    }));
  }
  stream.NoBody = isHead || bodiless;
  if (stream.NoBody) {
    stream.Out.clear();
    stream.OutSent = 0;
  }
  std::vector<std::string> names;
  std::vector<nghttp2_nv> fields;
  names.reserve(headers.end() - headers.begin() + 1);
  const std::string statusText = std::to_string(status);
  names.push_back(":status");
  fields.push_back({reinterpret_cast<uint8_t*>(names.back().data()),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(statusText.data())), names.back().size(),
                    statusText.size(), NGHTTP2_NV_FLAG_NONE});
  for (const auto& [name, values] : headers) {
    if (isConnectionSpecific(name)) continue;
    names.push_back(lowerCase(name));
    for (const std::string& value : values) {
      fields.push_back({reinterpret_cast<uint8_t*>(names.back().data()),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), names.back().size(), value.size(),
                        NGHTTP2_NV_FLAG_NONE});
    }
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = readReply;
  nghttp2_submit_response(session_, stream.Id, fields.data(), fields.size(), stream.NoBody ? nullptr : &provider);
  stream.Submitted = true;
  if (stream.NoBody && !stream.BodyEnded) {
    // The request's body is not wanted any more (RFC 9113 §8.1).
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.Id, NGHTTP2_NO_ERROR);
  }
}

ssize_t Http2Session::readReply(nghttp2_session* session, int32_t id, uint8_t* buffer, size_t length, uint32_t* flags,
                                nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<StreamState*>(source->ptr);
  const size_t n = std::min(length, stream.unsent());
  if (n > 0) {
    std::memcpy(buffer, stream.Out.data() + stream.OutSent, n);
    stream.OutSent += n;
    stream.Session.dataSent_ += n;
    if (stream.OutSent == stream.Out.size() && stream.Running == nullptr) {
      stream.Out.clear();
      stream.OutSent = 0;
    }
  }
  if (stream.unsent() == 0 && stream.OutEnded) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!stream.BodyEnded) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    stream.Deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

void Http2Session::runStream(void* argument) {
  auto& stream = *static_cast<StreamState*>(argument);
  Http2Session& session = stream.Session;
  Http2Body body(stream);
  Http2Reply reply(stream);
  stream.Req.Body = &body;
  try {
    session.handler_.serve(stream.Req, reply);
    reply.finish();
  } catch (const std::exception& failure) {
    appLog("http: panic serving " + stream.Req.RemoteAddr + ": " + failure.what());
    if (!stream.Closed)
      nghttp2_submit_rst_stream(session.session_, NGHTTP2_FLAG_NONE, stream.Id, NGHTTP2_INTERNAL_ERROR);
  } catch (...) {
    appLog("http: panic serving " + stream.Req.RemoteAddr + ": unknown exception");
    if (!stream.Closed)
      nghttp2_submit_rst_stream(session.session_, NGHTTP2_FLAG_NONE, stream.Id, NGHTTP2_INTERNAL_ERROR);
  }
  stream.Req.Body = nullptr;
}

void Http2Session::resume(StreamState& stream) {
  if (tasks_.resume(*stream.Running)) {
    stream.Running = nullptr;
    releaseUnread(stream);
    forgetIfDone(stream.Id);
  }
}

void Http2Session::releaseUnread(StreamState& stream) {
  const size_t unread = stream.BodyIn.size() - stream.BodyRead;
  if (unread > 0) {
    if (stream.Closed) {
      nghttp2_session_consume_connection(session_, unread);
    } else {
      nghttp2_session_consume(session_, stream.Id, unread);
    }
  }
  std::string().swap(stream.BodyIn);
  stream.BodyRead = 0;
}

bool Http2Session::runTasks() {
  bool ran = false;
  for (bool again = true; again;) {
    again = false;
    while (!toStart_.empty()) {
      const int32_t id = toStart_.front();
      toStart_.erase(toStart_.begin());
      StreamState* stream = find(id);
      if (stream == nullptr || stream->Closed) continue;
      stream->Started = true;
      stream->Req.RemoteAddr = peer_;
      stream->Req.Loop = &loop_->services();
      ran = again = true;
      try {
        stream->Running = tasks_.start(runStream, stream);
      } catch (const std::bad_alloc&) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
        continue;
      }
      if (stream->Running == nullptr) {
        releaseUnread(*stream);
        forgetIfDone(id);
      }
    }
    std::vector<int32_t> runnable;
    for (const auto& [id, stream] : streams_) {
      if (stream->runnable()) runnable.push_back(id);
    }
    for (int32_t id : runnable) {
      if (StreamState* stream = find(id); stream != nullptr && stream->runnable()) {
        resume(*stream);
        ran = again = true;
      }
    }
  }
  return ran;
}

bool Http2Session::sendPending() {
  for (;;) {
    sendBuffer_.clear();
    while (sendBuffer_.size() < kSendPiece) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) break;
      sendBuffer_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (sendBuffer_.empty()) return true;
    if (!stream_.write(sendBuffer_)) return false;
  }
}

SessionOutcome Http2Session::serveBuffered(LoopContext& loop) {
  serving_ = true;
  loop_ = &loop;
  peer_ = stream_.peerAddress();
  if (output_.flush() && begin()) serveFrames();
  // The peer left or the connection failed: the tasks still waiting see
  // their streams closed, and end.
  for (auto& [id, stream] : streams_) stream->Closed = true;
  for (bool any = true; any;) {
    any = false;
    for (auto& [id, stream] : streams_) {
      if (stream->Running != nullptr) {
        any = true;
        if (tasks_.resume(*stream->Running)) stream->Running = nullptr;
      }
    }
  }
  streams_.clear();
  stream_.closeGracefully(kLinger);
  return SessionOutcome::Closed;
}

bool Http2Session::take(std::string_view received) {
  const ssize_t taken =
      nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(received.data()), received.size());
  if (taken >= 0) return true;
  // A header block continued past the bound, or more acknowledgements owed
  // than are let wait: nghttp2 stops without a word, and the peer is told
  // why before the connection ends.
  if (taken == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS || taken == NGHTTP2_ERR_FLOODED) {
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_ENHANCE_YOUR_CALM, nullptr, 0);
  }
  return false;
}

ByteStream::ReadBound Http2Session::readBound(bool& restart) {
  restart = false;
  if (streams_.empty()) return ByteStream::ReadBound::Idle;
  const bool connectionShut = nghttp2_session_get_remote_window_size(session_) <= 0;
  int32_t headStream = 0;
  bool replyHeld = false;
  for (const auto& [id, stream] : streams_) {
    if (!stream->HeadDone) headStream = id;
    // A reply with bytes to send that no window lets out.
    if (stream->Submitted && !stream->Closed && stream->unsent() > 0 &&
        (connectionShut || nghttp2_session_get_stream_remote_window_size(session_, id) <= 0)) {
      replyHeld = true;
    }
  }
  if (replyHeld) {
    // Each window the peer opens, which lets bytes out, restarts it.
    restart = dataSent_ != dataSentAtRead_;
    dataSentAtRead_ = dataSent_;
    return ByteStream::ReadBound::Send;
  }
  if (headStream != 0) {
    // Counted from the first bytes of each header block.
    restart = headStream != headStreamAtRead_;
    headStreamAtRead_ = headStream;
    return ByteStream::ReadBound::Head;
  }
  return ByteStream::ReadBound::Body;
}

bool Http2Session::beginDrain() {
  // A client may have a request on its way that it sent before the first
  // GOAWAY reached it: one with the highest id refuses nothing, and the
  // answer to a PING sent after it, which comes after any such request,
  // tells when the real last id can be given. nghttp2 would send the PING
  // first (it has precedence), so the GOAWAY goes out on its own before it.
  drain_ = Drain::Noticed;
  if (nghttp2_submit_shutdown_notice(session_) != 0) {
    finishDrain();
    return true;
  }
  if (!sendPending()) return false;
  if (nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kDrainPing) != 0) finishDrain();
  return true;
}

void Http2Session::finishDrain() {
  if (drain_ == Drain::Final) return;
  drain_ = Drain::Final;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

void Http2Session::serveFrames() {
  const auto anyRunnable = [this] {
    return !toStart_.empty() ||
           std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) { return entry.second->runnable(); });
  };
  readPiece_ = std::make_unique<char[]>(kReadPiece);
  if (input_.buffered() > 0) {
    const bool taken = take(input_.view());
    input_.discard(input_.buffered());
    input_.compact();
    if (!taken) {
      (void)sendPending();
      return;
    }
  }
  for (;;) {
    // Tasks write replies, and sending frees room for more: both until
    // neither moves.
    do {
      (void)runTasks();
      if (!sendPending()) return;
    } while (anyRunnable());
    if (stopping_ && drain_ == Drain::None) {
      if (!beginDrain()) return;
      continue;
    }
    if (drain_ == Drain::Final && streams_.empty()) return;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) return;
    bool restart = false;
    const ByteStream::ReadBound bound = readBound(restart);
    const auto got = stream_.readBounded(readPiece_.get(), kReadPiece, bound, restart);
    if (!got) {
      if (got.error().SystemCode == EINTR) continue;  // a drain has begun
      if (got.error().SystemCode == ETIMEDOUT && bound == ByteStream::ReadBound::Idle) {
        // Idle past its limit: the peer learns that nothing it sent is
        // lost, and the connection closes in order.
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        (void)sendPending();
      }
      return;
    }
    if (*got == 0) return;
    if (!take(std::string_view(readPiece_.get(), *got))) {
      (void)sendPending();  // the GOAWAY that ends it
      return;
    }
  }
}

}  // namespace

std::unique_ptr<ProtocolSession> openHttp2Session(ByteStream& stream, RequestHandler& handler,
                                                  std::string_view received) {
  return std::make_unique<Http2Session>(stream, handler, received);
}

void serveHttp2Connection(ByteStream& stream, RequestHandler& handler) {
  LoopContext loop;
  Http2Session session(stream, handler, {});
  (void)session.serveBuffered(loop);
}

}  // namespace encore
