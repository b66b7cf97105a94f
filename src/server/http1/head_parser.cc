#include "server/http1/head_parser.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/ascii.h"
#include "server/http/host_syntax.h"
#include "server/http/url.h"

namespace encore {
namespace {

bool hasValueControlByte(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

// "HTTP/x.y" with single digits.
bool parseVersion(std::string_view text, int& major, int& minor) {
  if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || text[6] != '.') return false;
  if (text[5] < '0' || text[5] > '9' || text[7] < '0' || text[7] > '9') return false;
  major = text[5] - '0';
  minor = text[7] - '0';
  return true;
}

// The host and port of an authority ("user@host:port"), without the user
// information, which is checked and then dropped: it is no part of the host.
// Nothing when the user information is malformed. Whether the host and port
// are well formed is left to the head rules, which hold them to the grammar
// of the Host header and refuse them with the same reply.
std::optional<std::string> hostOfAuthority(std::string_view authority) {
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!isValidUserInfo(authority.substr(0, at))) return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  return std::string(authority);
}

bool splitPathAndQuery(std::string_view rest, Request& request) {
  size_t question = rest.find('?');
  std::string_view rawPath = rest.substr(0, question);
  if (question != std::string_view::npos) request.RawQuery = std::string(rest.substr(question + 1));
  auto path = percentDecode(rawPath);
  if (!path) return false;
  request.Path = std::move(*path);
  return true;
}

// Origin form ("/path?query"), absolute form ("http://host/path"), the
// authority form of CONNECT, and "*".
bool parseTarget(std::string_view target, Request& request) {
  if (target.empty()) return false;
  for (unsigned char c : target) {
    if (c < 0x21 || c == 0x7F) return false;
  }
  if (request.Method == "CONNECT" && target.front() != '/') {
    auto authority = hostOfAuthority(target);
    if (!authority) return false;
    request.Authority = std::move(*authority);
    return true;
  }
  if (target == "*") {
    request.Path.assign(1, '*');  // (assigning a literal trips a GCC 12 false warning)
    return true;
  }
  if (target.front() == '/') return splitPathAndQuery(target, request);

  // Absolute form: a scheme, "://", the authority, then path and query.
  size_t colon = target.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = target[i];
    bool other = isAsciiDigit(c) || c == '+' || c == '-' || c == '.';
    if (!isAsciiAlpha(c) && (i == 0 || !other)) return false;
    scheme += toAsciiLower(c);
  }
  std::string_view rest = target.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  size_t authorityEnd = rest.find_first_of("/?");
  auto authority = hostOfAuthority(rest.substr(0, authorityEnd));
  if (!authority) return false;
  request.Scheme = std::move(scheme);
  request.Authority = std::move(*authority);
  if (authorityEnd == std::string_view::npos) return true;
  return splitPathAndQuery(rest.substr(authorityEnd), request);
}

// The request line: method, target, version.
bool parseRequestLine(std::string_view line, Request& request) {
  size_t firstSpace = line.find(' ');
  if (firstSpace == std::string_view::npos) return false;
  std::string_view method = line.substr(0, firstSpace);
  std::string_view rest = line.substr(firstSpace + 1);
  size_t secondSpace = rest.find(' ');
  if (secondSpace == std::string_view::npos) return false;
  std::string_view target = rest.substr(0, secondSpace);
  std::string_view version = rest.substr(secondSpace + 1);
  if (!isHttpToken(method)) return false;
  request.Method.assign(method);
  request.Target.assign(target);
  if (!parseVersion(version, request.ProtoMajor, request.ProtoMinor)) return false;
  return parseTarget(target, request);
}

// Drops the CR of a CR LF line end; a bare LF ends a line too.
std::string_view withoutCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Just past the LF that ends the head (that of the first empty line after
// the request line), or npos. Only LFs from `from` on are looked at; an
// empty line is told by the one or two bytes in front of its LF.
size_t findHeadEnd(std::string_view bytes, size_t from) {
  for (size_t lf = bytes.find('\n', from); lf != std::string_view::npos; lf = bytes.find('\n', lf + 1)) {
    if (lf >= 1 && bytes[lf - 1] == '\n') return lf + 1;
    if (lf >= 2 && bytes[lf - 1] == '\r' && bytes[lf - 2] == '\n') return lf + 1;
  }
  return std::string_view::npos;
}

HeadParse failed(HeadFailure::Kind kind, int status) {
  HeadParse parse;
  parse.State = HeadParse::Outcome::Failed;
  parse.Failure = HeadFailure{kind, status, ""};
  return parse;
}

// Byte `i` of `name` in canonical form (as the header map keeps names):
// upper case first and after a hyphen, lower case elsewhere.
unsigned char canonicalAt(std::string_view name, size_t i) {
  const bool upper = i == 0 || name[i - 1] == '-';
  return static_cast<unsigned char>(upper ? toAsciiUpper(name[i]) : toAsciiLower(name[i]));
}

constexpr size_t kKeyBytes = 8;

uint64_t keyOf(std::string_view name) {
  uint64_t key = 0;
  for (size_t i = 0; i < kKeyBytes; ++i) key = key << 8 | (i < name.size() ? canonicalAt(name, i) : 0);
  return key;
}

// Whether the canonical name of `a` sorts before that of `b`, in byte
// order, as the header map orders its fields. Names that agree on more than
// their first eight bytes are compared byte by byte; those bytes are
// counted, so that the sort can charge long names as the work they are.
class NamedBefore {
 public:
  explicit NamedBefore(std::string_view head) : head_(head) {}
  bool operator()(const HeadLine& a, const HeadLine& b) const {
    if (a.Key != b.Key) return a.Key < b.Key;
    // The keys agree on the first eight bytes, zeros standing for the end
    // of a shorter name: a name that ends there comes first.
    const size_t shorter = std::min(a.NameLength, b.NameLength);
    if (shorter <= kKeyBytes) return a.NameLength < b.NameLength;
    const std::string_view nameA = head_.substr(a.Start, a.NameLength);
    const std::string_view nameB = head_.substr(b.Start, b.NameLength);
    for (size_t i = kKeyBytes; i < shorter; ++i) {
      const unsigned char x = canonicalAt(nameA, i);
      const unsigned char y = canonicalAt(nameB, i);
      if (x != y) {
        compared_ += i;
        return x < y;
      }
    }
    compared_ += shorter;
    return a.NameLength < b.NameLength;
  }
  // The work of the byte comparisons since the last call, in lines' worth.
  size_t takeWork() const {
    const size_t work = compared_ / kBytesPerLine;
    compared_ %= kBytesPerLine;
    return work;
  }

 private:
  static constexpr size_t kBytesPerLine = 32;
  std::string_view head_;
  mutable size_t compared_ = 0;
};

// `work` less `used`, down to 0.
void charge(size_t& work, size_t used) { work -= std::min(work, used); }

// The lines merged in a pass of the sort are sorted runs of this many first,
// each in one go.
constexpr size_t kRunLength = 32;

// The header lines of `head`, from `scan.Next` on, into scan.Lines; false
// for a malformed one.
bool readLines(std::string_view head, HeadScan& scan, size_t& work) {
  for (; work > 0; --work) {
    const size_t lineStart = scan.Next;
    const size_t lf = head.find('\n', lineStart);
    const std::string_view line = withoutCr(head.substr(lineStart, lf - lineStart));
    scan.Next = lf + 1;
    if (line.empty()) {
      scan.At = HeadScan::Stage::Sorting;
      scan.Next = 0;
      return true;
    }
    // A folded continuation line is not accepted: it is a classic way to
    // make two parsers disagree about a header.
    if (line.front() == ' ' || line.front() == '\t') return false;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view name = line.substr(0, colon);
    scan.InvalidName = scan.InvalidName || !isHttpToken(name);
    scan.InvalidValue = scan.InvalidValue || hasValueControlByte(trimHttpSpace(line.substr(colon + 1)));
    scan.Lines.push_back(HeadLine{keyOf(name), static_cast<uint32_t>(lineStart), static_cast<uint32_t>(colon)});
  }
  return true;
}

// Sorts scan.Lines by name, stably: runs of kRunLength first, then passes
// that merge pairs of runs twice as long each time, from Lines into Merged
// and back. Every step leaves the cursors where the next call goes on.
void sortLines(std::string_view head, HeadScan& scan, size_t& work) {
  std::vector<HeadLine>& lines = scan.Lines;
  const size_t count = lines.size();
  const NamedBefore before(head);
  if (scan.Width == 0) {
    for (; scan.Next < count && work > 0; scan.Next += kRunLength) {
      const size_t end = std::min(scan.Next + kRunLength, count);
      // By insertion, stable, and with no memory of its own.
      for (size_t i = scan.Next + 1; i < end; ++i) {
        const HeadLine line = lines[i];
        size_t j = i;
        for (; j > scan.Next && before(line, lines[j - 1]); --j) lines[j] = lines[j - 1];
        lines[j] = line;
      }
      charge(work, 8 * (end - scan.Next) + before.takeWork());
    }
    if (scan.Next < count) return;
    scan.Width = kRunLength;
    scan.Next = 0;
    scan.Left = 0;
    scan.Right = std::min(kRunLength, count);
    if (count > kRunLength) scan.Merged.resize(count);
  }
  while (scan.Width < count && work > 0) {
    const size_t low = scan.Next;
    const size_t middle = std::min(low + scan.Width, count);
    const size_t high = std::min(low + 2 * scan.Width, count);
    std::vector<HeadLine>& merged = scan.Merged;
    if (scan.Left == low && scan.Right == middle && (middle == high || !before(lines[middle], lines[middle - 1]))) {
      // The pair is in order already (a name sent over and over, names
      // sent sorted): it is copied whole.
      std::copy(lines.begin() + static_cast<ptrdiff_t>(low), lines.begin() + static_cast<ptrdiff_t>(high),
                merged.begin() + static_cast<ptrdiff_t>(low));
      charge(work, (high - low) / 8 + 1 + before.takeWork());
      scan.Left = middle;
      scan.Right = high;
    }
    size_t out = scan.Left + scan.Right - middle;
    for (; work > 0 && (scan.Left < middle || scan.Right < high); charge(work, 1 + before.takeWork())) {
      // Stable: of two equal names, the one from the left run goes first.
      if (scan.Right == high || (scan.Left < middle && !before(lines[scan.Right], lines[scan.Left]))) {
        merged[out++] = lines[scan.Left++];
      } else {
        merged[out++] = lines[scan.Right++];
      }
    }
    if (scan.Left < middle || scan.Right < high) return;
    scan.Next = high;
    if (scan.Next == count) {
      lines.swap(merged);
      scan.Width *= 2;
      scan.Next = 0;
    }
    scan.Left = scan.Next;
    scan.Right = std::min(scan.Next + scan.Width, count);
  }
  if (scan.Width >= count) {
    std::vector<HeadLine>().swap(scan.Merged);
    scan.At = HeadScan::Stage::Counting;
    scan.Next = 0;
  }
}

// The distinct names among the sorted lines, for the room they take.
void countNames(std::string_view head, HeadScan& scan, size_t& work) {
  const NamedBefore before(head);
  const std::vector<HeadLine>& lines = scan.Lines;
  for (; scan.Next < lines.size() && work > 0; ++scan.Next, charge(work, 1 + before.takeWork())) {
    if (scan.Next == 0 || before(lines[scan.Next - 1], lines[scan.Next])) ++scan.Names;
  }
  if (scan.Next == lines.size()) {
    scan.At = HeadScan::Stage::Adding;
    scan.Next = 0;
  }
}

// The sorted lines into the request's header map, each value read off its
// line again.
void addFields(std::string_view head, HeadScan& scan, Request& request, size_t& work) {
  const std::vector<HeadLine>& lines = scan.Lines;
  if (scan.Next == 0) request.Headers.reserve(scan.Names);
  // A field added costs as much as several lines read or merged: its name
  // and value are copied into memory that is new to the process.
  constexpr size_t kWorkPerField = 4;
  for (; scan.Next < lines.size() && work > 0; ++scan.Next, charge(work, kWorkPerField)) {
    const HeadLine& at = lines[scan.Next];
    const size_t lf = head.find('\n', at.Start + at.NameLength);
    const std::string_view line = withoutCr(head.substr(at.Start, lf - at.Start));
    request.Headers.appendInOrder(line.substr(0, at.NameLength),
                                  std::string(trimHttpSpace(line.substr(at.NameLength + 1))));
  }
}

}  // namespace

HeadParse parseRequestHead(std::string_view bytes, Request& request, HeadScan* scan, size_t work) {
  HeadScan local;
  HeadScan& progress = scan != nullptr ? *scan : local;
  if (scan == nullptr) work = kWholeHead;

  if (progress.At == HeadScan::Stage::Searching) {
    // Nothing past the limit can belong to an acceptable head.
    const std::string_view window = bytes.substr(0, kMaxHeadBytes);
    // Two bytes of overlap: the LF found last time may end an empty line
    // together with bytes that have arrived since.
    const size_t from = progress.Searched > 2 ? progress.Searched - 2 : 0;
    const size_t end = findHeadEnd(window, from);

    if (end == std::string_view::npos) {
      if (bytes.size() >= kMaxHeadBytes) return failed(HeadFailure::Kind::TooLarge, 431);
      // A malformed request line is answered as soon as it is complete, not
      // only when the rest of the head has come.
      if (!progress.RequestLineChecked) {
        size_t lf = window.find('\n', from);
        if (lf != std::string_view::npos) {
          Request scratch;
          if (!parseRequestLine(withoutCr(window.substr(0, lf)), scratch)) {
            return failed(HeadFailure::Kind::BadRequest, 400);
          }
          progress.RequestLineChecked = true;
        }
      }
      progress.Searched = window.size();
      return HeadParse{};
    }

    /* request line */
    const std::string_view head = window.substr(0, end);
    const size_t lineEnd = head.find('\n');
    if (!parseRequestLine(withoutCr(head.substr(0, lineEnd)), request)) {
      return failed(HeadFailure::Kind::BadRequest, 400);
    }
    progress.End = end;
    progress.Next = lineEnd + 1;
    progress.At = HeadScan::Stage::Reading;
  }

  /* header lines */
  // Read as they come, sorted by name, then added to the request in that
  // order, so that the whole head costs n log n, with nothing inserted or
  // moved in the header map.
  const std::string_view head = bytes.substr(0, progress.End);
  if (progress.At == HeadScan::Stage::Reading && !readLines(head, progress, work)) {
    return failed(HeadFailure::Kind::BadRequest, 400);
  }
  if (progress.At == HeadScan::Stage::Sorting) sortLines(head, progress, work);
  if (progress.At == HeadScan::Stage::Counting) countNames(head, progress, work);
  if (progress.At == HeadScan::Stage::Adding) addFields(head, progress, request, work);
  HeadParse parse;
  if (progress.At != HeadScan::Stage::Adding || progress.Next < progress.Lines.size()) {
    parse.State = HeadParse::Outcome::Paused;
    return parse;
  }
  std::vector<HeadLine>().swap(progress.Lines);
  parse.State = HeadParse::Outcome::Complete;
  parse.Consumed = progress.End;
  parse.InvalidName = progress.InvalidName;
  parse.InvalidValue = progress.InvalidValue;
  return parse;
}

}  // namespace encore
