#include "server/pipeline/recovery_stage.h"
#include "server/pipeline/recovery_stage_internal.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <typeinfo>

#include <fmt/format.h>

#include "common/local_time.h"
#include "common/service_counters.h"
#include "common/stack_text.h"
#include "common/throw_trace.h"
#include "server/pipeline/network_error.h"

namespace encore {
namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

// Headers that carry credentials: the client's, its proxy's, and session
// cookies. Names are canonical here.
bool isSecretHeader(std::string_view name) {
  // The comparison is case-sensitive, so masking depends on header names having been put in
  // canonical form before they get here.
  return name == "Authorization" || name == "Proxy-Authorization" || name == "Cookie";
}

std::string demangle(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, so the pointer must release it with free, not
  // delete.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  // When demangling fails, the mangled name is still returned, so the report names the type either
  // way.
  return status == 0 && name ? name.get() : type.name();
}

class RecoveryStage {
 public:
  explicit RecoveryStage(RecoverySettings settings) : settings_(std::move(settings)) {}

  void handle(RequestContext& context) const {
    try {
      context.continueChain();
    } catch (const NetworkOperationError& failure) {
      if (isBrokenConnection(failure)) {
        recoverBrokenConnection(context, failure.what());
      } else {
        recover(context, failure.what(), dynamic_cast<const void*>(&failure));
      }
    } catch (const std::exception& failure) {
      // The thrown object is the most derived object of the caught reference.
      recover(context, failure.what(), dynamic_cast<const void*>(&failure));
    } catch (...) {
      recover(context, nullptr, nullptr);
    }
  }

 private:
  // Reports the failure being handled (called in its catch block, `what`
  // its message or null for a throw of no std::exception) and answers 500.
  // The full report takes memory, and running out of it may be the very
  // failure: should the report run out of memory too, a short one made
  // without allocating stands in for it, and the request is answered all
  // the same. (Any other failure of the report is left to the stage
  // before this one.)
  void recover(RequestContext& context, const char* what, const void* thrownObject) const {
    const auto now = settings_.Clock();
    try {
      // The frames come first, before anything else can throw and replace
      // the record of the failing throw.
      std::vector<uintptr_t> frames = framesOfCurrentException(thrownObject);
      if (frames.empty()) frames = framesHere();
      std::string message;
      if (what != nullptr) {
        message = what;
      } else {
        const std::type_info* type = abi::__cxa_current_exception_type();
        message = "exception of type " + (type != nullptr ? demangle(*type) : std::string("unknown"));
      }
      std::string stack = formatStackText(symbolizeFrames(frames));
      settings_.Output(formatRecoveryLogEntry(now, formatPanicReport(now, message, stack)));
    } catch (const std::bad_alloc&) {
      writeShortReport(now, what != nullptr ? what : "exception of unknown type");
    }
    countEvent(ServiceEvent::RecoveryReport);
    // Dropped when the reply is already committed: the client keeps what it
    // has received.
    context.abortWithStatus(500);
  }

  // The report's layout with an empty stack text, in a buffer of its own.
  void writeShortReport(std::chrono::system_clock::time_point now, const char* what) const {
    char header[32];
    writeLocalDateTime(header, sizeof header, now, "/", " ");
    char time[32];
    writeLocalDateTime(time, sizeof time, now, "/", " - ");
    char report[512];
    const int length = std::snprintf(report, sizeof report, "\n\n%s%s [Recovery] %s panic recovered:\n%.300s\n%s\n",
                                     kRed.data(), header, time, what, kReset.data());
    if (length <= 0) return;
    try {
      settings_.Output(std::string_view(report, std::min(static_cast<size_t>(length), sizeof report - 1)));
    } catch (const std::bad_alloc&) {
      // Lost, as a report whose write fails is.
    }
  }

  void recoverBrokenConnection(RequestContext& context, std::string_view message) const {
    std::string report = fmt::format("{}\n{}{}", message, formatRequestHead(context.request()), kReset);
    settings_.Output(formatRecoveryLogEntry(settings_.Clock(), report));
    countEvent(ServiceEvent::RecoveryReport);
    // No one is left to answer; the access log shows the error.
    context.recordError(Error{std::string(message)});
    // Unlike recover, this neither sets a status nor commits the reply here.
    context.abortChain();
  }

  RecoverySettings settings_;
};

}  // namespace

std::string formatRecoveryLogEntry(std::chrono::system_clock::time_point when, std::string_view report) {
  std::string entry = "\n\n";
  entry += kRed;
  entry += formatLocalDateTime(when, "/", " ");
  entry += ' ';
  entry += report;
  // The entry already holds the header, so back() is valid even for an empty report. Reports
  // ending in the colour reset get their line feed here.
  if (entry.back() != '\n') entry += '\n';
  return entry;
}

std::string formatPanicReport(std::chrono::system_clock::time_point when, std::string_view message,
                              std::string_view stackText) {
  return fmt::format("[Recovery] {} panic recovered:\n{}\n{}{}", formatLocalDateTime(when, "/", " - "), message,
                     stackText, kReset);
}

std::string formatRequestHead(const Request& request) {
  std::string head =
      fmt::format("{} {} HTTP/{}.{}\r\n", request.Method, request.Target, request.ProtoMajor, request.ProtoMinor);
  if (!request.Target.starts_with("http://") && !request.Target.starts_with("https://")) {
    head += "Host: " + request.Host + "\r\n";
  }
  if (!request.TransferEncoding.empty()) {
    head += "Transfer-Encoding: ";
    for (size_t i = 0; i < request.TransferEncoding.size(); ++i) {
      if (i > 0) head += ',';
      head += request.TransferEncoding[i];
    }
    head += "\r\n";
  }
  for (const auto& [name, values] : request.Headers) {
    if (name == "Host" || name == "Transfer-Encoding") continue;  // written above
    // Each value gets its own line, so a header with two values appears twice and one with no
    // values not at all.
    for (const auto& value : values) {
      head += name;
      // Credentials never reach the log.
      head += isSecretHeader(name) ? ": *" : ": " + value;
      head += "\r\n";
    }
  }
  head += "\r\n";
  return head;
}

ChainEntry newRecoveryStage(RecoverySettings settings) {
  // A chain entry is copied into every route registered after it. The shared pointer lets those
  // copies use one stage, whose handle is const and keeps request state in the context.
  auto stage = std::make_shared<const RecoveryStage>(std::move(settings));
  return [stage](RequestContext& context) { stage->handle(context); };
}

}  // namespace encore
