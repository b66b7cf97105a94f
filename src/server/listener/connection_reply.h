// The reply of one request on a connection: the ResponseSink that the router
// writes into. It gathers the body in a 2048-byte reply buffer, so that a
// short reply leaves with an exact Content-Length; when the head goes out it
// settles an unread request body, asks the framing plan (reply_framing.h)
// how to frame the reply, and writes the head as the plan says.
#pragma once

#include <cstdint>
#include <string>

#include "server/http/request.h"
#include "server/http/response_sink.h"
#include "server/listener/body_readers.h"
#include "server/listener/head_rules.h"
#include "server/listener/output_buffer.h"
#include "server/listener/reply_framing.h"

namespace encore {

class ConnectionReply : public ResponseSink {
 public:
  // `bodyBuffer` is the connection's, empty, and reused from one reply to
  // the next so that a short body costs no allocation.
  ConnectionReply(OutputBuffer& output, const Request& request, const HeadInfo& info, ConnectionBody& body,
                  std::string& bodyBuffer);

  // Before the commit, the headers that will be sent; after it, a copy
  // whose changes go nowhere.
  HeaderMap& headers() override;
  void writeHeader(int status) override;
  Result<size_t> write(std::string_view bytes) override;
  Result<int64_t> writeFile(int fd, int64_t offset, int64_t length) override;

  // Sends "HTTP/1.1 100 Continue" if the request waits for it and nothing
  // has been committed yet.
  void sendContinueIfWanted();
  // The request body exceeded what the server is willing to read: the
  // reply says "Connection: close" and the connection ends after it.
  void markRequestTooLarge();

  // Completes the reply once the handler has returned.
  void finish();
  // Whether the connection may carry another request after this reply.
  bool keepConnection() const { return !closeAfterReply_ && !output_.failed(); }

 private:
  void sendHead(std::string_view firstBytes);
  ReplyFacts facts(size_t bufferedBody) const;
  // Sends the head and the buffered body, and empties the buffer.
  Result<void> sendHeadAndBuffer();
  Result<void> sendBody(std::string_view bytes);
  bool isHead() const { return request_.Method == "HEAD"; }
  bool atLeast11() const;

  OutputBuffer& output_;
  const Request& request_;
  const HeadInfo& info_;
  ConnectionBody& body_;

  HeaderMap headers_;      // what handlers set; fixed at the commit
  HeaderMap lateHeaders_;  // what handlers change after the commit, unsent
  bool lateHeadersMade_ = false;
  int status_ = 0;
  bool committed_ = false;  // status and headers fixed
  bool headSent_ = false;   // head handed to the output
  bool handlerDone_ = false;
  bool chunking_ = false;
  bool closeAfterReply_ = false;
  bool requestTooLarge_ = false;
  bool continueAllowed_ = false;
  int64_t declaredLength_ = -1;  // Content-Length the reply announces, or -1
  int64_t written_ = 0;          // body bytes accepted from the handler
  std::string& buffer_;          // body bytes held before the head goes out
};

}  // namespace encore
