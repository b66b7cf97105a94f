// Formats the report of encore-upload --decode; see upload_report.h.
#include "upload_report.h"

#include <fmt/format.h>

#include "metrics/calibration.h"
#include "metrics/metrics_format.h"

namespace encore {
namespace {

// What the service does with a body it cannot decode, after logging it.
constexpr std::string_view kRejectedOutcome =
    "the service logs \"Error parsing metrics: unexpected EOF\" and answers as for an empty body: a random track\n";

// Adds a plain "s" for any count but 1, zero included, so the noun must form its plural that way.
std::string plural(uint64_t count, std::string_view noun) {
  return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

// The session is printed as 16 hex digits in byte order, the form --session takes back.
std::string header(const MetricsHeader& header) {
  std::string session;
  for (uint8_t byte : header.SessionID) session += fmt::format("{:02x}", byte);
  return fmt::format("session      {}\ncount        {}\ncheck value  {} (0x{:08x})\n", session, header.ActionCount,
                     header.Checksum, header.Checksum);
}

// Indexes start at 0 and are padded to four places, so the columns stay aligned up to record 9999.
std::string records(const std::vector<ActionRecord>& actions) {
  if (actions.empty()) return "records      none\n";
  std::string text = "records      TYPE:VALUE:TIMESTAMP, oldest first\n";
  for (size_t i = 0; i < actions.size(); ++i) {
    text += fmt::format("  {:>4}  {}:{}:{}\n", i, actions[i].Type, actions[i].Value, actions[i].Timestamp);
  }
  return text;
}

// Call it only for MissingRecords or TrailingBytes: whatever is not the first is worded as the
// second. With count 2 and a body of 30 bytes it says that 16 + 12 * 2 = 40 are needed and 10
// bytes are missing.
std::string lengthMismatch(const MetricsInspection& inspection, size_t size) {
  const uint32_t count = inspection.Data.Header.ActionCount;
  const std::string need = fmt::format("count {} needs 16 + 12 * {} = {} bytes, the body has {}", count, count,
                                       inspection.ExpectedSize, size);
  // The fault decides which size is subtracted from which; the sizes are unsigned, so the wrong
  // order would wrap to a huge number.
  if (inspection.Fault == MetricsFault::MissingRecords) {
    return fmt::format("{}: the count is larger than the body holds ({} missing)", need,
                       plural(inspection.ExpectedSize - size, "byte"));
  }
  return fmt::format("{}: {} after the last record", need, plural(size - inspection.ExpectedSize, "trailing byte"));
}

}  // namespace

UploadReport reportUpload(std::string_view body) {
  UploadReport report;
  // The service never decodes an empty body: it stands for no actions.
  if (body.empty()) {
    report.Accepted = true;
    report.Text = "empty: the service takes an empty body as no actions and answers with a random track\n";
    return report;
  }

  const MetricsInspection inspection = inspectMetrics(body);
  std::string& text = report.Text;
  // Each case prints as much as could be decoded: nothing from a body shorter than the header, the
  // header alone when the length does not fit the count, and header and records when only the
  // check value is wrong.
  switch (inspection.Fault) {
    case MetricsFault::ShorterThanHeader:
      text = fmt::format("rejected: the body has {}, fewer than the 16 of the header\n", plural(body.size(), "byte"));
      break;
    case MetricsFault::MissingRecords:
    case MetricsFault::TrailingBytes:
      text = header(inspection.Data.Header) + "rejected: " + lengthMismatch(inspection, body.size()) + "\n";
      break;
    case MetricsFault::ChecksumMismatch:
      text = header(inspection.Data.Header) + records(inspection.Data.Actions) +
             fmt::format(
                 "rejected: check value {} is wrong: the count XOR each record's type, value and low byte of its "
                 "timestamp gives {} (0x{:08x})\n",
                 inspection.Data.Header.Checksum, inspection.ComputedChecksum, inspection.ComputedChecksum);
      break;
    case MetricsFault::None:
      report.Accepted = true;
      text = header(inspection.Data.Header) + records(inspection.Data.Actions);
      text += evaluateMetricsQuality(inspection.Data)
                  ? "accepted: the most recent actions are the calibration sequence: the service answers with "
                    "assets/flag.mp3\n"
                  : "accepted: the service answers with a random track from assets/music\n";
      // Returns here because the text after the switch is for rejections only.
      return report;
  }
  // Shared by the rejecting cases, which leave Accepted at false and so make the tool exit with 1.
  text += kRejectedOutcome;
  return report;
}

}  // namespace encore
