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

  void handle(RequestContext& context) const {
    if (!Settings.WritesLine) return context.continueChain();
    if (Settings.Format == AccessLogFormat::Json) return handleJson(context);
    const auto start = Settings.MonotonicClock();
    // The path as it is now: a later stage may rewrite the request.
    std::string path = context.request().Path;
    if (!context.request().RawQuery.empty()) path += "?" + context.request().RawQuery;

    context.continueChain();

    const auto end = Settings.MonotonicClock();
    LoopServices* const loop = context.request().Loop;
    AccessLogEntry entry;
    entry.Time = wallTimeAt(loop, end);
    entry.Latency = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    entry.ClientAddress = context.clientAddress(Settings.TrustedProxyNetworks);
    entry.Method = context.request().Method;
    entry.Path = std::move(path);
    entry.Status = context.reply().status();
    entry.ErrorText = formatErrorText(context.errors());
    entry.BodySize = context.reply().size();
    // The loop's time stamp text serves every line of a second.
    SecondText ownTimeText;
    SecondText& timeText = loop != nullptr ? loop->AccessLogTime : ownTimeText;
    writeLine(loop, [&](std::string& line) { appendAccessLine(line, entry, Colour, timeText); });
  }

  // Formats a line with `fill` and writes it. The line is handed over
  // before anything else runs on the loop, so one buffer per loop serves
  // every line without an allocation; a request outside any loop gets one
  // of its own.
  template <typename Fill>
  void writeLine(LoopServices* loop, Fill&& fill) const {
    std::string own;
    std::string& line = loop != nullptr ? loop->LineBuffer : own;
    line.clear();
    fill(line);
    if (Settings.Output) {
      Settings.Output(line);
    } else {
      writeStandardOutput(line, loop != nullptr ? loop->Lines : nullptr);
    }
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
    if (request.ProtoMajor == 2) record.Protocol = "HTTP/2.0";

    context.continueChain();

    const auto end = Settings.MonotonicClock();
    record.Time = wallTimeAt(request.Loop, end);
    record.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    record.Status = context.reply().status();
    record.ClientAddress = context.clientAddress(Settings.TrustedProxyNetworks);
    record.UserAgent = request.Headers.first("User-Agent");
    record.Referer = request.Headers.first("Referer");
    const std::string_view requestId = request.Headers.first("X-Request-Id");
    record.RequestId = isWellFormedRequestId(requestId) ? std::string(requestId) : generateRequestId(*Settings.Random);
    record.TraceId = traceIdOfTraceparent(request.Headers.first("Traceparent"));
    // bytes_sent counts what the reply sent. A reply that is not committed
    // yet is the not-found fallback's, whose body the router writes once the
    // chain has returned: its line waits for that body.
    if (context.reply().isCommitted()) {
      writeJsonLine(record, context.reply(), request.Loop);
    } else {
      context.whenReplyDone([this, record = std::move(record), &reply = context.reply(),
                             loop = request.Loop]() mutable { writeJsonLine(record, reply, loop); });
    }
  }

  void writeJsonLine(AccessJsonRecord& record, const ReplyWriter& reply, LoopServices* loop) const {
    record.BytesSent = std::max<int64_t>(reply.size(), 0);
    writeLine(loop, [&](std::string& line) { appendAccessJsonLine(line, record); });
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
