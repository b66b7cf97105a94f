// The per-request context that every stage and handler receives. It carries
// the request, its reply writer, the chain being run with its cursor, and the
// errors recorded on the way (which the access log prints).
//
// A chain is run by continueChain: a wrapping stage (access log, recovery)
// calls it and does its own work once it returns; a stage that returns
// without calling it lets the next entry run right after it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "server/http/request.h"
#include "server/pipeline/client_address.h"
#include "server/pipeline/json_reply.h"
#include "server/pipeline/reply_writer.h"

namespace encore {

class RequestContext;
using ChainEntry = std::function<void(RequestContext&)>;
using Chain = std::vector<ChainEntry>;

class RequestContext {
 public:
  RequestContext(Request& request, ReplyWriter& reply) : request_(request), reply_(reply) {}

  Request& request() { return request_; }
  const Request& request() const { return request_; }
  ReplyWriter& reply() { return reply_; }

  // Sets the entries to run and puts the cursor before the first one.
  void setChain(const Chain* chain);

  // Runs the remaining entries, one after the other, until none is left or
  // the chain has been stopped.
  void continueChain();
  // No entry after the running one starts; running ones finish normally.
  void abortChain();
  bool isAborted() const;
  // Records `status`, commits the reply without a body, stops the chain.
  void abortWithStatus(int status);

  // Sets header `name` (put in canonical form) to the single `value`; an
  // empty value removes the header.
  void setReplyHeader(std::string_view name, std::string_view value);

  // Runs `action` once the router has finished the reply, after the chain:
  // for a stage that reports what the reply sent, since the not-found
  // fallback writes its body only once the chain has returned. A later call
  // replaces an earlier one.
  void whenReplyDone(std::function<void()> action) { replyDone_ = std::move(action); }
  // Called by the router when the reply is complete; runs the action, once.
  void replyDone();

  // The client's address as the access log shows it (deriveClientAddress
  // with `trustedProxyNetworks`), derived once per request: both of a
  // request's lines show it, and it costs a parse and a print. The list
  // must outlive the context, as a stage's settings do.
  const std::string& clientAddress(const std::vector<IpNetwork>& trustedProxyNetworks);

  void recordError(Error error) { errors_.push_back(std::move(error)); }
  const std::vector<Error>& errors() const { return errors_; }

  // Writes `object` as the JSON reply with `status`. A failed write is
  // recorded as an error and stops the chain.
  void writeJson(int status, const JsonObject& object);
  // The same with a body already encoded by encodeJson, for a reply that
  // never changes.
  void writeEncodedJson(int status, std::string_view encoded);

 private:
  // Past every real chain: loops that are still running end at their next step.
  static constexpr int64_t kAbortedCursor = int64_t{1} << 40;

  Request& request_;
  ReplyWriter& reply_;
  const Chain* chain_ = nullptr;
  int64_t cursor_ = -1;
  std::vector<Error> errors_;
  std::function<void()> replyDone_;
  // What clientAddress derived, and from which networks.
  std::optional<std::string> clientAddress_;
  const std::vector<IpNetwork>* clientTrusted_ = nullptr;
};

}  // namespace encore
