// encore-upload: writes a metrics upload to standard output, so that a person
// can exercise the service by hand, and reads one back:
//
//   encore-upload --calibration | curl --data-binary @- http://localhost:8080/
//   encore-upload --decode body.bin     # what the service makes of a body
//   encore-upload --calibration-json    # the sequence, for a page to explain
//
// Actions are given oldest first as TYPE:VALUE[:TIMESTAMP]; --calibration
// stands for the whole calibration sequence at its place among them, built
// from the deployed tables just as the service builds it. --decode is for the
// front-end developer whose uploads get a random track where they expected
// the special file: the service only logs "unexpected EOF", the tool says why.
//
// An upload is binary: the tool will not write one to a terminal, where it
// would only garble the screen, unless --to-terminal says so.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calibration_json.h"
#include "metrics/calibration.h"
#include "metrics/metrics_format.h"
#include "service/version.h"
#include "upload_report.h"

namespace {

using encore::ActionRecord;
using encore::MetricsData;

// Turns command-line arguments into an upload on standard output, or reads an upload and prints a
// report on it. main first looks for --decode and --calibration-json, which count only as the
// first argument, and otherwise collects session and actions from left to right. The upload is
// encoded and written only after the last argument has parsed, so a bad one leaves standard output
// empty. Status 1 covers rejected uploads and failed input or output, status 2 bad arguments.
constexpr int kRejected = 1;
constexpr int kUsageError = 2;

constexpr const char* kUsage =
    "usage: encore-upload [--session HEX16] [--to-terminal]\n"
    "                     [--calibration | TYPE:VALUE[:TIMESTAMP]]...\n"
    "       encore-upload --decode [FILE]\n"
    "       encore-upload --calibration-json\n"
    "       encore-upload --help | --version\n"
    "\n"
    "Encoding (the first form) writes a metrics upload to standard output.\n"
    "Actions are given oldest first. Numbers are unsigned 32-bit, decimal or 0x\n"
    "hexadecimal; TIMESTAMP defaults to 0.\n"
    "  --calibration    the calibration sequence (12 actions), at its place in the list\n"
    "  --session HEX16  the 8-byte session identifier as 16 hex digits (default: zeros)\n"
    "  --to-terminal    write the upload even when standard output is a terminal\n"
    "                   (it is binary: without this option that is refused)\n"
    "Exit status 0; 1 when standard output is a terminal (without --to-terminal)\n"
    "or cannot be written; 2 for a bad argument.\n"
    "\n"
    "Decoding (--decode) reads an upload from FILE, or from standard input when\n"
    "FILE is missing or \"-\", and prints its session, count, check value and\n"
    "records (as TYPE:VALUE:TIMESTAMP), then what the service does with it: a\n"
    "random track, the special file, or the reason it rejects the upload (shorter\n"
    "than the header, a count larger than the body, trailing bytes, a wrong check\n"
    "value). Exit status 0 when the service accepts the upload, 1 when it rejects\n"
    "it or FILE cannot be read, 2 for a bad argument.\n"
    "\n"
    "--calibration-json prints the calibration sequence as JSON: each step's type\n"
    "and value, whether the service compares the value, and the type it skips.\n"
    "The demo page's calibration guide (demo/web/calibration.json) is this output.\n"
    "\n"
    "examples:\n"
    "  encore-upload 1:0 --calibration | curl --data-binary @- http://localhost:8080/\n"
    "  encore-upload --calibration | encore-upload --decode\n";

// The problem and a hint, rather than the whole usage text, which would
// bury the one line that matters.
int usageError(const std::string& problem) {
  std::fprintf(stderr, "encore-upload: %s\n(encore-upload --help shows the usage)\n", problem.c_str());
  return kUsageError;
}

// The whole text must be one number: std::from_chars takes no leading space or plus sign, and no
// minus sign for an unsigned type. A leading zero does not mean octal, so "010" is 10.
std::optional<uint32_t> parseNumber(std::string_view text) {
  int base = 10;
  // from_chars does not accept the 0x prefix itself, so it is removed here. A bare "0x" is left as
  // it is; decimal parsing then stops at the x and the text is refused.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value, base);
  // The error covers overflow, as in 4294967296, and text without digits; the comparison with the
  // end catches leftovers, as in "12a".
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::optional<ActionRecord> parseAction(std::string_view text) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    size_t colon = text.find(':', start);
    // At the last field colon is npos, and the huge length is cut to the end of the text. Empty
    // fields are kept, so "1:" gives "1" and "", and parseNumber refuses the second.
    fields.push_back(text.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (fields.size() < 2 || fields.size() > 3) return std::nullopt;
  auto type = parseNumber(fields[0]);
  auto value = parseNumber(fields[1]);
  // Only an absent timestamp means 0; "1:2:" has an empty third field and is refused.
  auto timestamp = fields.size() == 3 ? parseNumber(fields[2]) : std::optional<uint32_t>(0);
  if (!type || !value || !timestamp) return std::nullopt;
  return ActionRecord{*type, *value, *timestamp};
}

std::optional<std::array<uint8_t, 8>> parseSession(std::string_view text) {
  std::array<uint8_t, 8> session{};
  // Checked before the loop because each step reads two characters without looking at the length
  // again.
  if (text.size() != 2 * session.size()) return std::nullopt;
  for (size_t i = 0; i < session.size(); ++i) {
    std::string_view pair = text.substr(2 * i, 2);
    auto [stop, error] = std::from_chars(pair.data(), pair.data() + 2, session[i], 16);
    // Two hex digits always fit a byte, so only bad digits can fail here. In "0z" parsing succeeds
    // after one digit, and only the stop position shows the problem.
    if (error != std::errc() || stop != pair.data() + 2) return std::nullopt;
  }
  return session;
}

// Reads all of `file` (already open) into `out`; false on a read error.
bool readAll(std::FILE* file, std::string& out) {
  std::array<char, 64 * 1024> buffer{};
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) out.append(buffer.data(), n);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart.
  return std::ferror(file) == 0;
}

// encore-upload --decode [FILE]
int decode(const char* path) {
  const bool fromStandardInput = path == nullptr || std::string_view(path) == "-";
  std::FILE* file = fromStandardInput ? stdin : std::fopen(path, "rb");
  const char* name = fromStandardInput ? "standard input" : path;
  if (file == nullptr) {
    std::fprintf(stderr, "encore-upload: cannot open %s: %s\n", name, std::strerror(errno));
    return kRejected;
  }
  std::string body;
  const bool read = readAll(file, body);
  // Saved at once, because fclose may change errno before the message is printed.
  const int readError = errno;
  if (!fromStandardInput) std::fclose(file);
  if (!read) {
    std::fprintf(stderr, "encore-upload: cannot read %s: %s\n", name, std::strerror(readError));
    return kRejected;
  }
  const encore::UploadReport report = encore::reportUpload(body);
  // The report goes to standard output for a rejected upload too; only the status differs.
  std::fputs(report.Text.c_str(), stdout);
  return report.Accepted ? 0 : kRejected;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usageError("nothing to encode");
  if (std::string_view(argv[1]) == "--decode") {
    if (argc > 3) return usageError("--decode takes at most one FILE");
    return decode(argc == 3 ? argv[2] : nullptr);
  }
  if (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V") {
    if (argc > 2) return usageError(std::string(argv[1]) + " takes no other argument");
    std::printf("encore-upload %s (revision %s)\n", encore::kEncoreVersion, encore::kEncoreRevision);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (std::string_view(argv[1]) == "--calibration-json") {
    if (argc > 2) return usageError("--calibration-json takes no other argument");
    std::fputs(encore::calibrationJson(encore::computeMetricsBaseline()).c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  MetricsData metrics;
  bool toTerminal = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argument == "--to-terminal") {
      toTerminal = true;
    } else if (argument == "--calibration") {
      for (const ActionRecord& step : encore::computeMetricsBaseline()) metrics.Actions.push_back(step);
    } else if (argument == "--session") {
      if (i + 1 == argc) return usageError("--session needs 16 hexadecimal digits");
      auto session = parseSession(argv[++i]);
      if (!session)
        return usageError(std::string("invalid session \"") + argv[i] + "\": expected 16 hexadecimal digits");
      metrics.Header.SessionID = *session;
    } else if (argument == "--decode" || argument == "--calibration-json" || argument == "--version" ||
               argument == "-V") {
      return usageError(std::string(argument) + " comes first and alone");
    } else if (argument.starts_with("-")) {
      return usageError("unknown option \"" + std::string(argument) + "\"");
    } else {
      auto action = parseAction(argument);
      if (!action) {
        return usageError("invalid action \"" + std::string(argument) +
                          "\": expected TYPE:VALUE[:TIMESTAMP] with unsigned 32-bit numbers");
      }
      metrics.Actions.push_back(*action);
    }
  }

  if (!toTerminal && ::isatty(STDOUT_FILENO) == 1) {
    std::fputs(
        "encore-upload: not writing a binary upload to a terminal: pipe it (| curl --data-binary @- URL), "
        "redirect it (> upload.bin), or give --to-terminal\n",
        stderr);
    return kRejected;
  }
  const std::string upload = encore::encodeMetrics(metrics);
  if (std::fwrite(upload.data(), 1, upload.size(), stdout) != upload.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "encore-upload: writing standard output: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
