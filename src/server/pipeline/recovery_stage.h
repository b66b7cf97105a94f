// The recovery stage: catches a failure (an exception) that escapes a later
// stage or the handler, reports it on standard error and answers 500. The
// process and the connection go on serving.
//
// A report reads, with the logger's header in front (two line feeds, red,
// local date and time):
//
//   <LF><LF>ESC[31m2024/01/02 15:04:05 [Recovery] 2024/01/02 - 15:04:05 panic recovered:
//   <failure message>
//   <stack text, see stack_text.h>ESC[0m<LF>
//
// The stack starts at the function that threw (see throw_trace.h); when the
// throw left no matching record, it starts at the recovery stage instead.
//
// A NetworkOperationError that shows the peer went away (broken pipe,
// connection reset) is no fault of the service: it is reported with the
// request head instead of a stack, recorded on the request's errors for the
// access log, and no status is written.
//
// With a reply already committed (part of a file sent, say), the 500 is
// dropped and the client keeps what it has.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/output.h"
#include "server/http/request.h"
#include "server/pipeline/request_context.h"

namespace encore {

struct RecoverySettings {
  // Receives each whole report in one call; failures are the sink's to ignore.
  std::function<void(std::string_view)> Output = writeStandardError;
  std::function<std::chrono::system_clock::time_point()> Clock = std::chrono::system_clock::now;
};

// The line logger's form of `report`: two line feeds, ESC "[31m", the local
// date and time and a space, the report, and a line feed unless it has one.
std::string formatRecoveryLogEntry(std::chrono::system_clock::time_point when, std::string_view report);

// "[Recovery] <access-log time> panic recovered:\n<message>\n<stack>ESC[0m".
std::string formatPanicReport(std::chrono::system_clock::time_point when, std::string_view message,
                              std::string_view stackText);

// Builds one stage instance. It keeps only its settings.
ChainEntry newRecoveryStage(RecoverySettings settings = {});

}  // namespace encore
