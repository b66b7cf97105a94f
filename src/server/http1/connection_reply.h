// The reply of one request on a connection: the ResponseSink that the router
// writes into. It gathers the body in a 2048-byte reply buffer, so that a
// short reply leaves with an exact Content-Length; when the head goes out it
// settles an unread request body, asks the framing plan (reply_framing.h)
// how to frame the reply, and writes the head as the plan says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/http/request.h"
#include "server/http/response_sink.h"
#include "server/http1/body_readers.h"
#include "server/http1/head_rules.h"
#include "server/http1/reply_framing.h"
#include "server/runtime/loop_context.h"
#include "server/runtime/output_buffer.h"

namespace encore {

// A reply walks four stages, forwards only:
//
//   Open ──writeHeader / first write──> Committed ──body outgrows the
//   buffer──> Streaming ──handler returns──> Finished
//
// (Committed goes straight to Finished when the whole body fits.) The head
// goes out on entering Streaming, or at finish().
class ConnectionReply : public ResponseSink {
 public:
  // `bodyBuffer` (empty) and `headerFields` (emptied here) are the
  // connection's, reused from one reply to the next so that a short reply
  // costs no allocation for its body or its field list. The head is built in
  // `loop`'s buffer and dated by its round.
  ConnectionReply(OutputBuffer& output, const Request& request, const HeadInfo& info, ConnectionBody& body,
                  std::string& bodyBuffer, HeaderMap& headerFields, LoopContext& loop);

  // Before the commit, the headers that will be sent; after it, a copy
  // whose changes go nowhere.
  HeaderMap& headers() override;
  void writeHeader(int status) override;
  Result<size_t> write(std::string_view bytes) override;
  Result<int64_t> writeFile(int fd, int64_t offset, int64_t length) override;

  // Sends "HTTP/1.1 100 Continue" if the request waits for it and nothing
  // has been committed yet.
  void sendContinueIfWanted();
  // The connection ends after this reply (a drain, or a request body the
  // server refuses to read): a head not yet sent says "Connection: close".
  void closeAfterReply();

  // Whether the connection ends after this reply whatever the request body
  // holds, as far as is known once the handler has returned: its rest is
  // then not worth discarding.
  bool closesAnyway() const;
  // Completes the reply once the handler has returned, with what became of
  // the request body the handler left unread (see settleUnreadBody).
  void finish(UnreadBody unread);
  // Whether the connection may carry another request after this reply.
  bool keepConnection() const { return !closing_ && !output_.failed(); }

 private:
  enum class Stage { Open, Committed, Streaming, Finished };
  enum class Interim { NotWanted, Wanted, Sent };  // "100 Continue"

  // The body outgrew the buffer while the handler runs: the head goes out.
  Result<void> startStreaming();
  // Sends the head, framed as the plan for `unread` says, then the
  // buffered body, and empties the buffer.
  Result<void> sendHeadAndBuffer(UnreadBody unread);
  void writeHead(const ReplyFraming& plan, std::string_view firstBytes);
  ReplyFacts facts(size_t bufferedBody, bool handlerDone) const;
  Result<void> sendBody(std::string_view bytes);
  bool isHead() const { return request_.Method == "HEAD"; }

  OutputBuffer& output_;
  const Request& request_;
  const HeadInfo& info_;
  ConnectionBody& body_;

  Stage stage_ = Stage::Open;
  Interim interim_;
  HeaderMap& headers_;                    // what handlers set; fixed at the commit
  std::optional<HeaderMap> lateHeaders_;  // what handlers change after the commit, unsent
  int status_ = 0;
  BodyFraming framing_ = BodyFraming::None;  // from the head on
  bool closing_ = false;                     // the connection ends after this reply
  int64_t declaredLength_ = -1;              // Content-Length the reply announces, or -1
  int64_t written_ = 0;                      // body bytes accepted from the handler
  std::string& buffer_;                      // body bytes held before the head goes out
  LoopContext& loop_;
};

}  // namespace encore
