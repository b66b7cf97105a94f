#include "delivery/file_content.h"

#include <unistd.h>

#include <cerrno>

#include "common/service_counters.h"
#include "delivery/byte_ranges.h"
#include "delivery/multipart_byteranges.h"
#include "delivery/preconditions.h"
#include "delivery/reply_forms.h"
#include "media_type/sniff.h"

namespace encore {
namespace {

// Up to kSniffBytes from the start of the file: fewer at its end or when a
// read fails, which only leaves less to sniff.
std::string readSniffPrefix(int fd) {
  std::string data(kSniffBytes, '\0');
  size_t filled = 0;
  while (filled < data.size()) {
    ssize_t n = ::pread(fd, data.data() + filled, data.size() - filled, static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  data.resize(filled);
  return data;
}

std::string_view lookupExtension(std::string_view extension, const FileResponderSettings& settings) {
  return settings.MediaTypes != nullptr ? settings.MediaTypes->lookup(extension) : lookupMediaType(extension);
}

// The body of a planned reply: the file from its start, one range of it, or
// the multipart body. Returns whether the file ended before the body did.
// Any failure has cut the body short, and the listener closes the
// connection on the mismatch; only a file that ended first is the file's
// doing and worth reporting.
bool sendPlannedBody(ReplyWriter& reply, const RangePlan& plan, std::string_view contentType, int64_t size, int fd) {
  auto sendRange = [&](int64_t first, int64_t length) {
    auto sent = reply.writeFile(fd, first, length);
    return sent && *sent < length;
  };
  switch (plan.PlanKind) {
    case RangePlan::Kind::Whole: return sendRange(0, size);
    case RangePlan::Kind::Single: return sendRange(plan.Ranges.front().First, plan.Ranges.front().Length);
    case RangePlan::Kind::Multipart: {
      auto sent = writeMultipartByteRanges(plan.Ranges, contentType, size, plan.Boundary, fd, reply);
      return !sent && sent.error().is(ErrorKind::UnexpectedEof);
    }
    case RangePlan::Kind::Refused: return false;
  }
  return false;
}

// The extension of a file name: from its last "." to the end, dot included;
// empty when the name has no "." after its last "/".
std::string_view fileExtension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') break;
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

// The file's media type: the reply's existing "Content-Type" (its first
// value; an entry without values means an empty type), else the media type
// of the extension of `name`, else the sniffed type of the file's first 512
// bytes. Sets "Content-Type" unless it was already there. Reads at offsets,
// never moving the file position; a failed read sniffs what was read.
std::string settleContentType(ReplyWriter& reply, std::string_view name, int fd,
                              const FileResponderSettings& settings) {
  if (const HeaderMap::Values* existing = reply.headers().find("Content-Type")) {
    return existing->empty() ? std::string() : existing->front();
  }
  std::string type(lookupExtension(fileExtension(name), settings));
  if (type.empty()) type = sniffMediaType(readSniffPrefix(fd));
  reply.headers().set("Content-Type", type);
  return type;
}

}  // namespace

std::optional<CutShortBody> sendFileContent(ReplyWriter& reply, const Request& request, std::string_view name,
                                            FileTime modified, int64_t size, int fd,
                                            const FileResponderSettings& settings) {
  /* validators first: an early 412 or 304 carries Last-Modified */
  setLastModifiedHeader(reply, modified);

  /* conditional request */
  const PreconditionOutcome preconditions = evaluatePreconditions(request, reply.headers(), modified);
  switch (preconditions.Verdict) {
    case PreconditionVerdict::PreconditionFailed: reply.setStatus(412); return std::nullopt;
    case PreconditionVerdict::NotModified: sendNotModified(reply); return std::nullopt;
    case PreconditionVerdict::Proceed: break;
  }

  /* content type */
  const std::string contentType = settleContentType(reply, name, fd, settings);

  if (size < 0) {
    sendErrorReply(reply, "negative content size computed", 500);
    return std::nullopt;
  }

  /* range request */
  RandomSource& random = settings.Random != nullptr ? *settings.Random : systemRandom();
  const RangePlan plan = applyByteRanges(preconditions.EffectiveRange, size, contentType, random);
  HeaderMap& headers = reply.headers();
  switch (plan.PlanKind) {
    case RangePlan::Kind::Refused:
      if (plan.Status == 416) countEvent(ServiceEvent::RangeNotSatisfiable);
      if (!plan.ContentRange.empty()) headers.set("Content-Range", plan.ContentRange);
      sendErrorReply(reply, plan.RefusalText, plan.Status);
      return std::nullopt;
    case RangePlan::Kind::Single:
      countEvent(ServiceEvent::RangeSingle);
      headers.set("Content-Range", plan.ContentRange);
      break;
    case RangePlan::Kind::Multipart:
      countEvent(ServiceEvent::RangeMultiple);
      headers.set("Content-Type", plan.ContentType);
      break;
    case RangePlan::Kind::Whole: break;
  }

  /* framing */
  headers.set("Accept-Ranges", "bytes");
  // With a content coding in place the sent length is not the file's, so a
  // whole reply is left to the listener's framing.
  const bool encodedWhole = !headers.first("Content-Encoding").empty() && plan.PlanKind == RangePlan::Kind::Whole;
  if (!encodedWhole) headers.set("Content-Length", std::to_string(plan.SendLength));
  reply.setStatus(plan.Status);

  /* body */
  if (request.Method == "HEAD") return std::nullopt;
  if (!sendPlannedBody(reply, plan, contentType, size, fd)) return std::nullopt;
  return CutShortBody{reply.size(), plan.SendLength};
}

}  // namespace encore
