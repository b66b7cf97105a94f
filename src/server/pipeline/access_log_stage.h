// The access-log stage: times the rest of the chain and, once it returns,
// writes one line per request with a single write: the text line of
// access_log_line.h, or in json format the object of access_log_json.h.
// It logs whatever happened further down: a status that a later stage
// committed (403, 204, 500) as well as a not-found reply whose body the router
// has not written yet. The text line is written then, as it reports no size;
// a json line reports the bytes sent, so for a reply not committed when the
// chain returns it waits until the router has finished the reply.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "common/output.h"
#include "common/random_source.h"
#include "server/pipeline/client_address.h"
#include "server/pipeline/request_context.h"

namespace encore {

// What a stage writes per request: the text line (with its error lines), or
// one JSON object on one line.
enum class AccessLogFormat { Text, Json };

// ENCORE_ACCESS_LOG through `lookup`: unset, empty or "text" is Text, "json"
// is Json; anything else fails with `invalid ENCORE_ACCESS_LOG "<value>": want
// text or json`.
Result<AccessLogFormat> readAccessLogFormat(const std::function<const char*(const char*)>& lookup);

struct AccessLogSettings {
  AccessLogFormat Format = AccessLogFormat::Text;
  // False for a stage that only keeps its place in the chain and writes
  // nothing: a pipeline that holds two stages sets it on the inner one in
  // json format, so that each request gives one object.
  bool WritesLine = true;
  // Receives each whole line (with its error lines) in one call. Failures
  // are the sink's to ignore. Unset: standard output, with the batch of the
  // loop that serves the request (LoopServices::Lines).
  std::function<void(std::string_view)> Output;
  // The descriptor behind Output, tested once for a terminal when the stage
  // is built.
  int OutputDescriptor = STDOUT_FILENO;
  // A line reads the monotonic clock at its stage's start and end; its
  // wall-clock time is that of the end reading, on the clock of the loop's
  // round (Request::Loop, RoundClock::wallAt).
  std::function<std::chrono::steady_clock::time_point()> MonotonicClock = std::chrono::steady_clock::now;
  // Draws the request id of a json line whose request has no usable
  // X-Request-Id. Must outlive the stage.
  RandomSource* Random = &systemRandom();
  // Peers in these networks are proxies whose forwarding headers are
  // believed. Empty: the peer's own address is always logged.
  std::vector<IpNetwork> TrustedProxyNetworks;
};

// Whether lines are coloured: `descriptor` is a terminal (its attributes can
// be read) and `term` (the TERM value, null when unset) is not "dumb".
bool accessLogUsesColour(int descriptor, const char* term);

// Builds one stage instance. The colour decision is made here, from
// settings.OutputDescriptor and the TERM of the environment, and holds for
// the life of the stage.
ChainEntry newAccessLogStage(const AccessLogSettings& settings);

}  // namespace encore
