#include "server/http1/reply_framing.h"

#include "server/http/status_text.h"
#include "server/http1/head_rules.h"

namespace encore {
namespace {

// The length the reply will announce, if any: the handler's own, or the
// whole buffered body of a finished handler.
struct LengthDecision {
  int64_t Length = -1;
  bool Added = false;
};

LengthDecision decideLength(const ReplyFacts& facts) {
  const bool allowsBody = statusAllowsBody(facts.Status);
  // A HEAD handler that buffered nothing may just have skipped the body, so no zero length is
  // announced for it. A finished GET with 12 buffered bytes yields {12, true}; with none, {0,
  // true}.
  if (facts.HandlerDone && facts.Coding.empty() && allowsBody && facts.DeclaredLength == -1 &&
      (!facts.IsHead || facts.BufferedBody > 0)) {
    return {static_cast<int64_t>(facts.BufferedBody), true};
  }
  return {facts.DeclaredLength, false};
}

// An HTTP/1.0 peer can reuse the connection only if it can tell where the reply ends: by a length,
// or because no body follows.
bool keepsHttp10Alive(const ReplyFacts& facts, int64_t length) {
  return facts.WantsHttp10KeepAlive && (facts.IsHead || length != -1 || !statusAllowsBody(facts.Status));
}

}  // namespace

bool closesRegardless(const ReplyFacts& facts) {
  if (facts.Closing || facts.FramingInDoubt || facts.Connection == "close") return true;
  if (keepsHttp10Alive(facts, decideLength(facts).Length)) return false;
  return !facts.AtLeast11 || facts.WantsClose;
}

ReplyFraming planReplyFraming(const ReplyFacts& facts, UnreadBody unread) {
  ReplyFraming plan;
  const bool allowsBody = statusAllowsBody(facts.Status);
  const bool hasCoding = !facts.Coding.empty();
  bool close = facts.Closing;

  /* length and keep-alive */
  LengthDecision length = decideLength(facts);
  int64_t declared = length.Length;
  plan.AddContentLength = length.Added;
  if (keepsHttp10Alive(facts, declared) && !facts.Closing) {
    if (!facts.HasConnection) plan.ConnectionLine = "keep-alive";
  } else if (!facts.AtLeast11 || facts.WantsClose) {
    close = true;
  }
  if (facts.Connection == "close") close = true;

  /* unread request body */
  if (unread == UnreadBody::TooBig) {
    plan.RequestTooLarge = true;
    close = true;
    plan.DropConnection = true;
    plan.ConnectionLine = "close";
  } else if (unread == UnreadBody::Unreliable) {
    close = true;
  }
  // Said on HTTP/1.0 too, and in place of any Connection value of the
  // handler's: whoever reads the reply learns that nothing more is read.
  if (facts.FramingInDoubt) {
    close = true;
    plan.DropConnection = true;
    plan.ConnectionLine = "close";
  }

  /* content type and bodiless statuses */
  if (allowsBody) {
    plan.SniffContentType = !facts.HasContentEncoding && !facts.HasContentType && !hasCoding && facts.BufferedBody > 0;
  } else {
    plan.DropContentType = facts.Status == 304;
    plan.DropContentLength = true;
    plan.DropTransferEncoding = true;
  }

  /* framing */
  // A length next to a coding other than identity cannot be trusted.
  if (declared != -1 && hasCoding && facts.Coding != "identity") {
    plan.DropContentLength = true;
    declared = -1;
  }
  bool chunked = false;
  if (facts.IsHead || !allowsBody || declared != -1) {
    plan.DropTransferEncoding = true;
  } else if (facts.AtLeast11) {
    if (facts.Coding == "identity") {
      close = true;
      plan.DropTransferEncoding = true;
    } else {
      chunked = true;
      plan.AddChunked = true;
      if (facts.Coding == "chunked") plan.DropTransferEncoding = true;
    }
  } else {
    // HTTP/1.0 has no chunking: the end of the body is the end of the
    // connection.
    close = true;
    plan.DropTransferEncoding = true;
  }
  if (chunked) plan.DropContentLength = true;

  /* connection */
  const bool saysClose = !plan.DropConnection && hasToken(facts.Connection, "close");
  if (close && !saysClose) {
    plan.DropConnection = true;
    if (facts.AtLeast11) plan.ConnectionLine = "close";
  }

  if (facts.IsHead || !allowsBody) {
    plan.Framing = BodyFraming::None;
  } else if (declared != -1) {
    plan.Framing = BodyFraming::Length;
  } else {
    plan.Framing = chunked ? BodyFraming::Chunked : BodyFraming::UntilClose;
  }
  plan.Length = declared;
  plan.CloseAfter = close;
  return plan;
}

}  // namespace encore
