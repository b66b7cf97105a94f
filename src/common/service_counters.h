// The service's own counters, for operators: what happened to requests,
// uploads and connections since the process started. Bumping one is a plain
// store to memory that only the calling thread writes (each thread has a
// block of its own); the blocks are summed only when someone reads them, so
// counting costs the request path next to nothing and takes no lock.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace encore {

// Events counted one by one.
enum class ServiceEvent : uint8_t {
  UploadDecoded,        // an upload body that parsed as metrics
  UploadMalformed,      // an upload body that did not (it still gets a track)
  UploadEmpty,          // an upload without a body (it still gets a track)
  UploadTooLarge,       // an upload body over the size limit (413)
  UploadUnreadable,     // an upload body that could not be read to its end (400)
  CalibrationMatch,     // an upload that reproduced the calibration sequence
  TrackChosen,          // an upload answered with a track from the music directory
  MusicListingRead,     // a listing of the music directory read for an upload's draw
  RangeSingle,          // a 206 with one range
  RangeMultiple,        // a 206 with several ranges (multipart)
  RangeNotSatisfiable,  // a 416
  NotModified,          // a 304
  AcceptError,          // a failed accept on the service's port
  RecoveryReport,       // a failure caught and reported by the recovery stage
  LoopMove,             // a resting connection handed from one event loop to another
  LoopPollCaught,       // a loop's wait for events that polling answered, so that it did not sleep
  DescriptorShortage,   // an accept or a file's open that failed for want of descriptors (EMFILE, ENFILE)
  HeadBudgetClose,      // a connection closed for holding the most of unfinished heads over their budget
  TlsHandshakeOk,       // a TLS handshake that was done: the connection went on to its requests
  TlsHandshakeFailed,   // one that failed (not TLS, a refused protocol, the peer gone) and closed
  TlsHandshakeTimeout,  // one that did not finish within its time limit
  TlsResumed,           // of the ones that were done, those that resumed a session with a ticket
  RequestHttp10,        // a request routed, by its protocol version
  RequestHttp11,
  RequestHttp2,
  Http2GoawaySent,  // HTTP/2 GOAWAY frames, sent and received
  Http2GoawayReceived,
  Http2ResetSent,  // HTTP/2 RST_STREAM frames, sent and received
  Http2ResetReceived,
  kCount,
};

// Levels that go up and down.
enum class ServiceLevel : uint8_t {
  OpenConnections,   // connections of the service's port
  IdleConnections,   // of those, the ones with no request in progress
  RequestsInFlight,  // requests whose handler has not returned yet
  Http2StreamsOpen,  // HTTP/2 streams whose request has begun and that are not forgotten yet
  kCount,
};

// Which route a request took.
enum class RouteKind : uint8_t { Health, Upload, Other, kCount };

// Upper bounds (seconds) of the request-duration histogram: a health check
// takes tens of microseconds, a track of a megabyte a few milliseconds, a
// slow client seconds.
inline constexpr std::array<double, 14> kDurationBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                            0.025,  0.05,    0.1,    0.25,  0.5,    1,     5};

// Status codes 100 to 599 are counted one by one; anything else shares a
// slot of its own.
inline constexpr int kFirstCountedStatus = 100;
inline constexpr int kLastCountedStatus = 599;
inline constexpr size_t kStatusSlots = kLastCountedStatus - kFirstCountedStatus + 2;

void countEvent(ServiceEvent event);

// Counts a failure with `code` (an errno) as a DescriptorShortage when it is
// one: the process, or the system, has no descriptor left to give.
inline void countIfDescriptorShortage(int code) {
  if (code == EMFILE || code == ENFILE) countEvent(ServiceEvent::DescriptorShortage);
}

void moveLevel(ServiceLevel level, int64_t delta);

// Raises a level for as long as it lives, and lowers it again on the way
// out whichever way that is, so that the level stays exact.
class LevelRaised {
 public:
  explicit LevelRaised(ServiceLevel level) : level_(level) { moveLevel(level_, 1); }
  ~LevelRaised() { moveLevel(level_, -1); }
  LevelRaised(const LevelRaised&) = delete;
  LevelRaised& operator=(const LevelRaised&) = delete;

 private:
  ServiceLevel level_;
};
// Request body bytes a handler has read.
void countRequestBodyBytes(uint64_t bytes);
// One finished request: its route, status, reply body bytes and duration.
void countRequest(RouteKind route, int status, uint64_t bodyBytes, int64_t nanoseconds);

// The sums over every thread at the time of reading.
struct ServiceCounts {
  std::array<uint64_t, static_cast<size_t>(ServiceEvent::kCount)> Events{};
  std::array<int64_t, static_cast<size_t>(ServiceLevel::kCount)> Levels{};
  struct Route {
    std::array<uint64_t, kStatusSlots> ByStatus{};            // index: status - 100; last: any other
    std::array<uint64_t, kDurationBuckets.size()> Buckets{};  // not cumulative: each bucket on its own
    uint64_t Requests = 0;
    int64_t DurationNanoseconds = 0;
  };
  std::array<Route, static_cast<size_t>(RouteKind::kCount)> Routes{};
  uint64_t BodyBytes = 0;         // reply bodies
  uint64_t RequestBodyBytes = 0;  // request bodies, as far as handlers read them

  uint64_t event(ServiceEvent which) const { return Events[static_cast<size_t>(which)]; }
  int64_t level(ServiceLevel which) const { return Levels[static_cast<size_t>(which)]; }
  const Route& route(RouteKind which) const { return Routes[static_cast<size_t>(which)]; }
};

ServiceCounts readServiceCounts();

}  // namespace encore
