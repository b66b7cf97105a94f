#include "server/pipeline/access_log_stage.h"

#include <termios.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/ascii.h"
#include "server/pipeline/access_log_json.h"
#include "server/pipeline/access_log_line.h"

namespace encore {
namespace {

// A line with a very long path does not keep its buffer alive.
constexpr size_t kLineBufferKept = 4096;

struct AccessLogStage {
  AccessLogSettings Settings;
  bool Colour = false;

  // Without trusted proxies the client is the peer's address, the same for
  // every request from that host and for both lines of a request: the
  // derivation (parse the address, print it back) is remembered per thread
  // for the last host, whatever its port. The text returned stays as it is
  // until the thread's next call, so a line is formatted from it directly;
  // tasks sharing the thread never see it half-made, as no call waits.
  const std::string& clientAddress(const Request& request) const {
    thread_local std::string lastHost;  // empty when the last client was not remembered
    thread_local std::string lastClient;
    const std::string_view peer = request.RemoteAddr;
    const auto isPort = [](std::string_view text) {
      return !text.empty() && std::all_of(text.begin(), text.end(), isAsciiDigit);
    };
    const bool remembered = Settings.TrustedProxyNetworks.empty();
    // The last host, then a colon and a port: the same client.
    if (remembered && !lastHost.empty() && peer.starts_with(lastHost) && peer.size() > lastHost.size() &&
        peer[lastHost.size()] == ':' && isPort(peer.substr(lastHost.size() + 1))) {
      return lastClient;
    }
    lastClient = deriveClientAddress(request, Settings.TrustedProxyNetworks);
    const size_t colon = peer.rfind(':');
    if (remembered && colon != std::string_view::npos && isPort(peer.substr(colon + 1))) {
      lastHost = peer.substr(0, colon);
    } else {
      lastHost.clear();
    }
    return lastClient;
  }

  void handle(RequestContext& context) const {
    if (!Settings.WritesLine) return context.continueChain();
    if (Settings.Format == AccessLogFormat::Json) return handleJson(context);
    const auto start = Settings.MonotonicClock();
    // The path as it is now: a later stage may rewrite the request.
    std::string path = context.request().Path;
    if (!context.request().RawQuery.empty()) path += "?" + context.request().RawQuery;

    context.continueChain();

    const auto end = Settings.MonotonicClock();
    AccessLogEntry entry;
    entry.Time = Settings.WallClockAt(end);
    entry.Latency = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    entry.ClientAddress = clientAddress(context.request());
    entry.Method = context.request().Method;
    entry.Path = std::move(path);
    entry.Status = context.reply().status();
    entry.ErrorText = formatErrorText(context.errors());
    entry.BodySize = context.reply().size();
    // The line is handed over before anything else runs on this thread, so
    // one buffer per thread serves every line without an allocation.
    thread_local std::string line;
    line.clear();
    appendAccessLine(line, entry, Colour);
    Settings.Output(line);
    if (line.capacity() > kLineBufferKept) std::string().swap(line);
  }

  void handleJson(RequestContext& context) const {
    const auto start = Settings.MonotonicClock();
    const Request& request = context.request();
    // Taken before the chain runs, as the text line takes its path: a later
    // stage may rewrite the request.
    AccessJsonRecord record;
    record.Method = request.Method;
    record.Path = rawPathOfTarget(request);
    record.Query = request.RawQuery;

    context.continueChain();

    const auto end = Settings.MonotonicClock();
    record.Time = Settings.WallClockAt(end);
    record.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    record.Status = context.reply().status();
    record.ClientAddress = clientAddress(request);
    record.UserAgent = request.Headers.first("User-Agent");
    record.Referer = request.Headers.first("Referer");
    const std::string_view requestId = request.Headers.first("X-Request-Id");
    record.RequestId = isWellFormedRequestId(requestId) ? std::string(requestId) : generateRequestId(*Settings.Random);
    record.TraceId = traceIdOfTraceparent(request.Headers.first("Traceparent"));
    // bytes_sent counts what the reply sent. A reply that is not committed
    // yet is the not-found fallback's, whose body the router writes once the
    // chain has returned: its line waits for that body.
    if (context.reply().isCommitted()) {
      writeJsonLine(record, context.reply());
    } else {
      context.whenReplyDone(
          [this, record = std::move(record), &reply = context.reply()]() mutable { writeJsonLine(record, reply); });
    }
  }

  void writeJsonLine(AccessJsonRecord& record, const ReplyWriter& reply) const {
    record.BytesSent = std::max<int64_t>(reply.size(), 0);
    thread_local std::string line;
    line.clear();
    appendAccessJsonLine(line, record);
    Settings.Output(line);
    if (line.capacity() > kLineBufferKept) std::string().swap(line);
  }
};

}  // namespace

Result<AccessLogFormat> readAccessLogFormat(const std::function<const char*(const char*)>& lookup) {
  const char* value = lookup("ENCORE_ACCESS_LOG");
  if (value == nullptr || *value == '\0' || std::string_view(value) == "text") return AccessLogFormat::Text;
  if (std::string_view(value) == "json") return AccessLogFormat::Json;
  return fail(std::string("invalid ENCORE_ACCESS_LOG \"") + value + "\": want text or json");
}

bool accessLogUsesColour(int descriptor, const char* term) {
  termios attributes{};
  if (tcgetattr(descriptor, &attributes) != 0) return false;
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

ChainEntry newAccessLogStage(const AccessLogSettings& settings) {
  auto stage = std::make_shared<AccessLogStage>();
  stage->Settings = settings;
  stage->Colour = accessLogUsesColour(settings.OutputDescriptor, std::getenv("TERM"));
  return [stage = std::shared_ptr<const AccessLogStage>(std::move(stage))](RequestContext& context) {
    stage->handle(context);
  };
}

}  // namespace encore
