/*
 * Takes one request head from the input line by line and fills the request, or returns the failure
 * that says which reply, if any, is due. The request line is split and checked first and its
 * target sorted by form; header lines are then collected, and only after the blank line are the
 * framing, version, host and connection rules applied to the whole set. That order decides which
 * failure wins when a head has several. All lines draw on one byte budget. On failure the request
 * may be left partly filled.
 */
#include "server/listener/request_head.h"

#include <charconv>

#include "server/http/url.h"

namespace encore {
namespace {

// Space, ":" and bytes from 0x80 up are refused, so a line "Host : x" gives the name "Host " and
// is rejected as an invalid name.
bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view text) {
  // The loop alone would accept an empty text, and a request line that begins with a space would
  // then pass with an empty method.
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Host header bytes: unreserved, sub-delims, ":" and "[]" for ports and IPv6
// literals, and "%" for escapes.
bool isHostChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']':
    case '%':
      return true;
    default:
      return false;
  }
}

// A tab is legal inside a value; NUL and a stray carriage return are not. nextLine strips just one
// "\r" from the line end, so one left inside a value is caught here. As `c` is unsigned, bytes
// from 0x80 up pass instead of comparing as negative.
bool hasValueControlByte(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The result is a view into the caller's bytes, valid no longer than they are; a text of blanks
// only becomes empty.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

HeadFailure badRequest() { return HeadFailure{HeadFailure::Kind::BadRequest, 400, ""}; }
HeadFailure statusError(int status, std::string text) {
  return HeadFailure{HeadFailure::Kind::StatusError, status, std::move(text)};
}

// "HTTP/x.y" with single digits.
bool parseVersion(std::string_view text, int& major, int& minor) {
  // The size test has to come first: it makes the fixed indexes 5 to 7 valid, and it refuses
  // longer texts such as "HTTP/1.10".
  if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || text[6] != '.') return false;
  if (text[5] < '0' || text[5] > '9' || text[7] < '0' || text[7] > '9') return false;
  major = text[5] - '0';
  minor = text[7] - '0';
  return true;
}

// Also true for an empty text, which lets parseAuthority accept an authority without a port.
bool isDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// User information in front of "@": unreserved and sub-delims bytes, ":" and
// "%" escapes. It is checked, then dropped: it is no part of the host.
bool isUserInfo(std::string_view text) {
  for (unsigned char c : text) {
    if (!isHostChar(c) || c == '[' || c == ']') return false;
  }
  return true;
}

// The authority of an absolute-form or CONNECT target: an optional
// "userinfo@", then a host name or a bracketed IPv6 literal, then an optional
// ":" and a decimal port. Gives the host and port without the user
// information, or nothing when the authority cannot be parsed: an authority
// such as "[::1" or "example.org:http" would otherwise reach the stages as the
// request's host.
std::optional<std::string> parseAuthority(std::string_view authority) {
  // Splits at the last "@". An earlier one lands in the user information, where isUserInfo refuses
  // it, so "a@b@c" fails.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!isUserInfo(authority.substr(0, at))) return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  std::string_view name = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8080", `close` is 4, the name is "::1" and `after` is ":8080", which leaves the
    // port "8080".
    name = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    name = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!isDigits(port)) return std::nullopt;
  for (unsigned char c : name) {
    // isHostChar admits brackets for the Host header, so they are excluded here: the enclosing
    // pair is already cut off, and another one inside the name is an error.
    if (!isHostChar(c) || c == '[' || c == ']') return std::nullopt;
  }
  // `name` and `port` serve only the checks; the result keeps the port and the brackets as they
  // were sent.
  return std::string(authority);
}

bool splitPathAndQuery(std::string_view rest, Request& request) {
  // The split comes before decoding, so an escaped "?" stays in the path: "/a%3Fb?c=1" gives the
  // path "/a?b" and the query "c=1". The query is stored undecoded.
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
  // CONNECT with a leading "/" falls through and is treated as origin form.
  if (request.Method == "CONNECT" && target.front() != '/') {
    auto authority = parseAuthority(target);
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
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The first character must be a letter; digits, "+", "-" and "." are allowed from the second
    // on.
    if (!letter && (i == 0 || !other)) return false;
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view rest = target.substr(colon + 1);
  // This refuses a bare "example.org:80" outside CONNECT: "example.org" passes as a scheme, but
  // "80" does not start with "//".
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  size_t authorityEnd = rest.find_first_of("/?");
  auto authority = parseAuthority(rest.substr(0, authorityEnd));
  if (!authority) return false;
  request.Scheme = std::move(scheme);
  request.Authority = std::move(*authority);
  // With nothing after the authority, Path and RawQuery are not assigned.
  if (authorityEnd == std::string_view::npos) return true;
  return splitPathAndQuery(rest.substr(authorityEnd), request);
}

}  // namespace

bool hasToken(std::string_view value, std::string_view token) {
  size_t start = 0;
  // `<=` gives an empty value, or the end after a trailing comma, one last empty element. The loop
  // ends because `comma` is then value.size(), which puts `start` one past it.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    if (equalsIgnoreCase(trimBlanks(value.substr(start, comma - start)), token)) return true;
    start = comma + 1;
  }
  return false;
}

std::optional<HeadFailure> readRequestHead(InputBuffer& input, Request& request, HeadInfo& info) {
  size_t remaining = kMaxHeadBytes;
  std::string_view line;
  // Reads the next line into `line` without its line end.
  auto nextLine = [&]() -> std::optional<HeadFailure> {
    switch (input.readLine(line, remaining)) {
      case InputBuffer::LineStatus::Ok:
        break;
      case InputBuffer::LineStatus::TooLong:
        return HeadFailure{HeadFailure::Kind::TooLarge, 431, ""};
      case InputBuffer::LineStatus::Closed:
      case InputBuffer::LineStatus::ReadFailed:
        return HeadFailure{HeadFailure::Kind::Closed, 0, ""};
    }
    // Counted before the "\r" is stripped, so line ends use up budget too: "GET / HTTP/1.1" with
    // "\r\n" costs 16 bytes.
    remaining -= line.size() + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::nullopt;
  };

  /* request line */
  if (auto failed = nextLine()) return failed;
  size_t firstSpace = line.find(' ');
  if (firstSpace == std::string_view::npos) return badRequest();
  std::string_view method = line.substr(0, firstSpace);
  std::string_view rest = line.substr(firstSpace + 1);
  size_t secondSpace = rest.find(' ');
  if (secondSpace == std::string_view::npos) return badRequest();
  std::string_view target = rest.substr(0, secondSpace);
  // Everything after the second space counts as the version, so extra spaces in the request line
  // make parseVersion fail.
  std::string_view version = rest.substr(secondSpace + 1);
  if (!isToken(method)) return badRequest();
  // Method and target are copied because `line`, which their views point into, is reassigned by
  // the next nextLine call.
  request.Method = std::string(method);
  request.Target = std::string(target);
  if (!parseVersion(version, request.ProtoMajor, request.ProtoMinor)) return badRequest();
  if (!parseTarget(target, request)) return badRequest();

  /* header lines */
  bool invalidName = false;
  // Bad names and values are only noted while reading; framing, version and host failures are
  // reported ahead of them.
  bool invalidValue = false;
  for (;;) {
    if (auto failed = nextLine()) return failed;
    if (line.empty()) break;
    // A folded continuation line is not accepted: it is a classic way to
    // make two parsers disagree about a header.
    if (line.front() == ' ' || line.front() == '\t') return badRequest();
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return badRequest();
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimBlanks(line.substr(colon + 1));
    invalidName = invalidName || !isToken(name);
    invalidValue = invalidValue || hasValueControlByte(value);
    request.Headers.add(name, std::string(value));
  }

  const bool http2Preface = request.ProtoMajor == 2 && request.ProtoMinor == 0 && request.Method == "PRI" &&
                            request.Target == "*";
  const bool atLeast11 = request.ProtoMajor > 1 || (request.ProtoMajor == 1 && request.ProtoMinor >= 1);

  /* body framing */
  const HeaderMap::Values* lengths = request.Headers.find("Content-Length");
  if (lengths != nullptr) {
    // Repeated lengths are refused even when they agree.
    if (lengths->size() != 1) return badRequest();
    const std::string& text = lengths->front();
    int64_t length = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    // from_chars accepts a minus sign, so "-0" needs the explicit test. Comparing `end` refuses
    // trailing text such as "12abc", and `error` covers values beyond int64_t.
    if (text.empty() || text.front() == '-' || text.front() == '+' || error != std::errc() ||
        end != text.data() + text.size()) {
      return badRequest();
    }
    request.ContentLength = length;
  }
  if (const HeaderMap::Values* codings = request.Headers.find("Transfer-Encoding")) {
    // Copied because the removal below ends the life of what `codings` points to. `lengths` is
    // only compared with null after that.
    HeaderMap::Values values = *codings;
    request.Headers.remove("Transfer-Encoding");
    if (atLeast11) {
      if (values.size() != 1 || !equalsIgnoreCase(values.front(), "chunked")) {
        return HeadFailure{HeadFailure::Kind::UnsupportedCoding, 501, ""};
      }
      // A length next to a coding is how requests get smuggled past a
      // proxy that reads the other one: refuse the pair.
      if (lengths != nullptr) return badRequest();
      request.TransferEncoding = {"chunked"};
      // -1 marks a length not known in advance; being nonzero, it still counts as a body in the
      // Expect test below.
      request.ContentLength = -1;
      info.Chunked = true;
    }
  }
  if (http2Preface) {
    request.ContentLength = 0;
    info.Chunked = false;
  }

  /* protocol and host */
  if (request.ProtoMajor != 1 && !http2Preface) return statusError(505, "unsupported protocol version");
  const HeaderMap::Values* hosts = request.Headers.find("Host");
  if (atLeast11 && hosts == nullptr && !http2Preface && request.Method != "CONNECT") {
    return statusError(400, "missing required Host header");
  }
  if (hosts != nullptr && hosts->size() > 1) return badRequest();
  std::string hostHeader;
  if (hosts != nullptr) {
    hostHeader = hosts->front();
    for (unsigned char c : hostHeader) {
      if (!isHostChar(c)) return statusError(400, "malformed Host header");
    }
  }
  if (invalidName) return statusError(400, "invalid header name");
  if (invalidValue) return statusError(400, "invalid header value");
  // `hosts` must not be used from here on; its value was copied into `hostHeader` beforehand.
  request.Headers.remove("Host");
  request.Host = request.Authority.empty() ? std::move(hostHeader) : request.Authority;

  /* connection management */
  std::string_view expect = request.Headers.first("Expect");
  if (hasToken(expect, "100-continue") && atLeast11 && request.ContentLength != 0) {
    info.ExpectContinue = true;
  } else if (!expect.empty()) {
    info.ExpectationFailed = true;
  }
  bool close = false;
  bool keepAlive = false;
  if (const HeaderMap::Values* connection = request.Headers.find("Connection")) {
    for (const auto& value : *connection) {
      close = close || hasToken(value, "close");
      keepAlive = keepAlive || hasToken(value, "keep-alive");
    }
  }
  const bool http10 = request.ProtoMajor == 1 && request.ProtoMinor == 0;
  // "close" wins over "keep-alive" when both are present. With neither, HTTP/1.0 closes and
  // HTTP/1.1 stays open.
  info.WantsClose = close || http2Preface || (http10 && !keepAlive);
  info.WantsHttp10KeepAlive = http10 && hasToken(request.Headers.first("Connection"), "keep-alive");
  return std::nullopt;
}

}  // namespace encore
