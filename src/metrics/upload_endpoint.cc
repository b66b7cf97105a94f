#include "metrics/upload_endpoint.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "common/app_log.h"
#include "common/loop_services.h"
#include "common/service_counters.h"
#include "delivery/file_responder.h"
#include "delivery/reply_forms.h"
#include "metrics/metrics_format.h"

namespace encore {
namespace {

constexpr size_t kReadPiece = 16 * 1024;

// What reading the body gave: the bytes, a read error, or too many bytes.
enum class BodyOutcome { Complete, Failed, TooLarge };

struct BodyRead {
  BodyOutcome Outcome = BodyOutcome::Complete;
  std::string Bytes;
  Error Failure;  // set when Failed
};

// Reads the body to its end, but never more than one byte past the limit: a
// body that declares more than the limit is not read at all, and one that
// turns out longer is not read further.
BodyRead readBody(Request& request) {
  BodyRead result;
  if (request.ContentLength > kMaxMetricsUploadBytes) {
    result.Outcome = BodyOutcome::TooLarge;
    return result;
  }
  constexpr auto kLimit = static_cast<size_t>(kMaxMetricsUploadBytes);
  std::string& bytes = result.Bytes;
  // Pieces land in a scratch buffer first and only what arrived is kept, so
  // that a client that stalls mid-body holds its bytes, not a zeroed buffer.
  // The scratch is not zeroed either, and lives off the stack, so that a
  // request waiting here keeps its stack to a page or two.
  // A declared length sizes it (one byte more shows an overlong body).
  const size_t pieceSize =
      request.ContentLength >= 0 ? std::min(kReadPiece, static_cast<size_t>(request.ContentLength) + 1) : kReadPiece;
  std::unique_ptr<char[]> piece(new char[pieceSize]);
  for (;;) {
    // Ask for one byte beyond the limit at most, which is how an overlong
    // body without a declared length shows itself.
    const size_t room = std::min(pieceSize, kLimit + 1 - bytes.size());
    auto n = request.Body->read(piece.get(), room);
    if (!n) {
      result.Outcome = BodyOutcome::Failed;
      result.Failure = n.error();
      result.Bytes.clear();  // bytes read before the failure are dropped
      return result;
    }
    if (*n == 0) return result;
    countRequestBodyBytes(*n);
    bytes.append(piece.get(), *n);
    if (bytes.size() > kLimit) {
      result.Outcome = BodyOutcome::TooLarge;
      result.Bytes.clear();
      return result;
    }
  }
}

// The loop's track library, made on its first upload; a request served
// without a loop (a test's) gets `own`, for this call only.
TrackLibrary& tracksOf(LoopServices* loop, std::unique_ptr<TrackLibrary>& own) {
  if (loop == nullptr) {
    own = std::make_unique<TrackLibrary>();
    return *own;
  }
  // Only this component puts anything here.
  if (!loop->Tracks) loop->Tracks = std::make_unique<TrackLibrary>();
  return static_cast<TrackLibrary&>(*loop->Tracks);
}

void handleUpload(RequestContext& context, const UploadHandlerSettings& settings) {
  auto log = [&](std::string_view line) {
    if (settings.Log) {
      settings.Log(line);
    } else {
      appLog(line);
    }
  };

  // Read: nothing else happens before the whole body is in.
  BodyRead body = readBody(context.request());
  if (body.Outcome == BodyOutcome::TooLarge) {
    // The rest is not wanted: a peer that sent a chunked body past the limit
    // and now waits would otherwise wait forever while the listener tries to
    // drain it before replying.
    context.request().Body->close();
    countEvent(ServiceEvent::UploadTooLarge);
    log("Error reading metrics: request body too large");
    context.writeJson(413, {{"error", "Metrics upload too large"}});
    return;
  }
  if (body.Outcome == BodyOutcome::Failed) {
    countEvent(ServiceEvent::UploadUnreadable);
    log("Error reading metrics: " + body.Failure.Message);
    context.writeJson(400, {{"error", "Invalid metrics data"}});
    return;
  }

  // Decode: an undecodable upload counts as an empty one.
  MetricsData metrics;
  if (!body.Bytes.empty()) {
    if (auto parsed = parseMetrics(body.Bytes)) {
      metrics = std::move(*parsed);
      countEvent(ServiceEvent::UploadDecoded);
    } else {
      countEvent(ServiceEvent::UploadMalformed);
      log("Error parsing metrics: " + parsed.error().Message);
    }
  } else {
    countEvent(ServiceEvent::UploadEmpty);
  }

  // Select and deliver.
  LoopServices* const loop = context.request().Loop;
  std::unique_ptr<TrackLibrary> own;
  auto selected = tracksOf(loop, own).determine(metrics, settings.Selector, closesOf(loop));
  if (!selected) {
    // The music directory could not be listed (out of descriptors, say):
    // the server's failure, answered as a file that cannot be opened is, and
    // never as "no tracks", which would send whoever watches the 404s to
    // look for music that is there.
    log("Error listing tracks: " + selected.error().Message);
    sendInternalServerError(context.reply());
    return;
  }
  const std::string& selectedFile = *selected;
  if (selectedFile.empty()) {
    context.writeJson(404, {{"error", "No MP3 files found"}});
    return;
  }
  countEvent(selectedFile == kSpecialFile ? ServiceEvent::CalibrationMatch : ServiceEvent::TrackChosen);
  if (settings.SendFile) {
    settings.SendFile(context.reply(), context.request(), selectedFile);
  } else {
    sendFileResponse(context.reply(), context.request(), selectedFile);
  }
}

}  // namespace

ChainEntry newMetricsUploadHandler(UploadHandlerSettings settings) {
  return [settings = std::move(settings)](RequestContext& context) { handleUpload(context, settings); };
}

void handleMetricsUpload(RequestContext& context) {
  static const UploadHandlerSettings kProduction;
  handleUpload(context, kProduction);
}

}  // namespace encore
