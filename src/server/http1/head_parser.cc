#include "server/http1/head_parser.h"

#include <optional>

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

}  // namespace

HeadParse parseRequestHead(std::string_view bytes, Request& request, HeadScan* scan) {
  HeadScan local;
  HeadScan& progress = scan != nullptr ? *scan : local;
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
  size_t lineStart = head.find('\n') + 1;
  if (!parseRequestLine(withoutCr(head.substr(0, lineStart - 1)), request)) {
    return failed(HeadFailure::Kind::BadRequest, 400);
  }

  /* header lines */
  HeadParse parse;
  // The fields go in as they come and are sorted once the head is read,
  // however it ends. Not from a destructor: sorting takes memory, and a
  // destructor that throws while the stack unwinds (memory having run out
  // on the way) ends the process.
  const std::optional<HeadParse> refused = [&]() -> std::optional<HeadParse> {
    for (;;) {
      size_t lf = head.find('\n', lineStart);
      std::string_view line = withoutCr(head.substr(lineStart, lf - lineStart));
      lineStart = lf + 1;
      if (line.empty()) break;
      // A folded continuation line is not accepted: it is a classic way to
      // make two parsers disagree about a header.
      if (line.front() == ' ' || line.front() == '\t') return failed(HeadFailure::Kind::BadRequest, 400);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return failed(HeadFailure::Kind::BadRequest, 400);
      std::string_view name = line.substr(0, colon);
      std::string_view value = trimHttpSpace(line.substr(colon + 1));
      parse.InvalidName = parse.InvalidName || !isHttpToken(name);
      parse.InvalidValue = parse.InvalidValue || hasValueControlByte(value);
      request.Headers.appendUnordered(name, std::string(value));
    }
    return std::nullopt;
  }();
  request.Headers.settle();
  if (refused) return *refused;
  parse.State = HeadParse::Outcome::Complete;
  parse.Consumed = end;
  return parse;
}

}  // namespace encore
