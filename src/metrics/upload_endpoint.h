// POST /: reads the metrics upload from the request body, decodes it, picks
// the track and hands it to file delivery, which writes the reply.
//
// Replies written here: 400 {"error":"Invalid metrics data"} when the body
// cannot be read; 413 {"error":"Metrics upload too large"} for a body over
// kMaxMetricsUploadBytes; 404 {"error":"No MP3 files found"} when there is no
// track; and, when the music directory cannot be listed for a reason of the
// server's own (out of descriptors or memory, an I/O error), the plain-text
// 500 "500 Internal Server Error" that file delivery gives for a file it
// cannot open, with the log line "Error listing tracks: <error>".
//
// An upload that cannot be decoded is logged and then treated like an empty
// one: it gets a random track, never the special file and never 400. Only
// the body is read: headers (Content-Type, X-Metrics-Size) play no part.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "metrics/track_selector.h"
#include "server/pipeline/request_context.h"

namespace encore {

// Bodies are held in memory whole; a valid upload of this size already
// carries over 87,000 actions, far more than the front end ever sends.
inline constexpr int64_t kMaxMetricsUploadBytes = 1'048'576;

struct UploadHandlerSettings {
  SelectorSettings Selector;
  // Receives the application-log lines ("Error reading metrics: ...",
  // "Error parsing metrics: ...", "Error listing tracks: ..."); appLog when
  // empty.
  std::function<void(std::string_view)> Log;
  // Writes the reply for the chosen file; sendFileResponse when empty.
  std::function<void(ReplyWriter&, const Request&, std::string_view)> SendFile;
};

// The upload handler with the given dependencies.
ChainEntry newMetricsUploadHandler(UploadHandlerSettings settings);

// The production handler: working directory, secure random source, appLog
// and sendFileResponse, listing the music directory at every upload.
void handleMetricsUpload(RequestContext& context);

}  // namespace encore
