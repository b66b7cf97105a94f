// The global stages end to end, against the real binary on a loopback port:
// access-log lines, cross-origin replies byte for byte, trailing-slash
// redirects, and (with a test-only server whose handlers throw) recovery.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <sstream>
#include <vector>

#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/transport_suite.h"

namespace encore {
namespace {

using testing_support::Client;
using testing_support::maskDate;
using testing_support::overTransport;
using testing_support::runToExit;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::Transport;

// Runs the server as a child process, sends it raw HTTP bytes and compares the replies and its
// captured output with exact expectations. The two fixtures start a new process for each test, so
// line counts in the captured log begin at zero. Replies pass through maskDate before byte
// comparison, which turns the changing Date value into a fixed X. Log checks first wait for the
// expected number of lines, then split the text and take each line apart with a pattern or a JSON
// parser. Bad settings are tested through runToExit, which yields exit status, output and error
// text.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "52.3µs", "1.234567ms", "999ns", "1.5s" in nanoseconds (below a minute).
double latencyNanoseconds(const std::string& text) {
  // The micro sign takes more than one byte in a UTF-8 narrow string, so the units are
  // alternatives of a group; a character class would match single bytes of it.
  static const std::regex kLatency("([0-9.]+)(ns|\u00b5s|ms|s)");
  std::smatch match;
  if (!std::regex_match(text, match, kLatency)) ADD_FAILURE() << "not a latency: " << text;
  double value = std::stod(match[1]);
  if (match[2] == "ns") return value;
  if (match[2] == "ms") return value * 1e6;
  if (match[2] == "s") return value * 1e9;
  // The pattern admits four units, so what remains here is microseconds: 52.3 gives 52300.
  return value * 1e3;
}

// parseLogLine fills this by position from its capture groups, so the order of the fields must
// stay that of the columns in the log line.
struct LogLine {
  int Status;
  // Still text with its unit, without the column padding; latencyNanoseconds makes two of them
  // comparable.
  std::string Latency;
  std::string Client;
  std::string Method;
  std::string Path;  // as quoted in the line
};

// The whole line has to match, so a colour code or trailing text counts as a failure. The captures
// go into LogLine in column order.
LogLine parseLogLine(const std::string& line) {
  // The " +" parts absorb column padding. The client group may be empty, and the path group runs
  // to the last quote of the line, so escaped quotes inside a path stay part of it.
  static const std::regex kLine(
      R"(\[ENCORE\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \| +(\S+) \| +(\S*) \| (\S+) +(".*"))");
  std::smatch match;
  if (!std::regex_match(line, match, kLine)) {
    // ADD_FAILURE is used because the ASSERT macros need a function returning void. The caller
    // gets status 0 and empty strings and can go on without a crash.
    ADD_FAILURE() << "not an access-log line: " << line;
    return {};
  }
  return {std::stoi(match[1]), match[2], match[3], match[4], match[5]};
}

// Over clear text and over TLS: the same replies and the same lines.
class PipelineTest : public testing::TestWithParam<Transport> {
 protected:
  // The headers argument must consist of complete lines, each ending in \r\n, because the blank
  // line that ends the head is appended directly after it.
  std::string get(const std::string& target, const std::string& headers = "") {
    return maskDate(
        server_.exchange("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n"));
  }
  // The port is known only once the server runs, so the same-host origin has to be put together at
  // run time.
  std::string hostHeader() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  TempDir dir_;
  ServerProcess server_{dir_.path(), overTransport(GetParam())};
};
ENCORE_OVER_BOTH_TRANSPORTS(PipelineTest);

// --- Access log ---

TEST_P(PipelineTest, EachRequestLogsTwoLinesTheOuterOneLast) {
  get("/health?x=1");
  auto lines = splitLines(server_.waitForOutputLines(2));
  ASSERT_EQ(lines.size(), 2u);
  LogLine inner = parseLogLine(lines[0]);
  LogLine outer = parseLogLine(lines[1]);
  for (const auto& line : {inner, outer}) {
    EXPECT_EQ(line.Status, 200);
    EXPECT_EQ(line.Client, "127.0.0.1");
    EXPECT_EQ(line.Method, "GET");
    EXPECT_EQ(line.Path, "\"/health?x=1\"");
  }
  EXPECT_GE(latencyNanoseconds(outer.Latency), latencyNanoseconds(inner.Latency));
  // Standard output is a file here: no colour.
  EXPECT_EQ(server_.standardOutput().find('\x1b'), std::string::npos);
}

TEST_P(PipelineTest, StatusesOfFallbackAndCrossOriginAnswersAreLogged) {
  get("/nothing/here");
  get("/health", "Origin: http://evil.example\r\n");
  server_.exchange(
      "OPTIONS /anything HTTP/1.1\r\nHost: x\r\nConnection: close\r\nOrigin: http://frontend:3000\r\n\r\n");
  auto lines = splitLines(server_.waitForOutputLines(6));
  ASSERT_EQ(lines.size(), 6u);
  const struct {
    int status;
    const char* method;
    const char* path;
  } kWant[] = {{404, "GET", "\"/nothing/here\""}, {403, "GET", "\"/health\""}, {204, "OPTIONS", "\"/anything\""}};
  for (size_t i = 0; i < 6; ++i) {
    LogLine line = parseLogLine(lines[i]);
    EXPECT_EQ(line.Status, kWant[i / 2].status) << lines[i];
    EXPECT_EQ(line.Method, kWant[i / 2].method) << lines[i];
    EXPECT_EQ(line.Path, kWant[i / 2].path) << lines[i];
  }
}

TEST_P(PipelineTest, RedirectsAndOptionsStarLeaveNoLine) {
  get("/health/");
  server_.exchange("POST // HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  server_.exchange("OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // A line of the requests above would be written before their connections
  // closed, so before this request is even sent: the first two lines that
  // appear must be this request's.
  get("/health");
  auto lines = splitLines(server_.waitForOutputLines(2));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parseLogLine(lines[0]).Path, "\"/health\"");
  EXPECT_EQ(parseLogLine(lines[1]).Path, "\"/health\"");
}

TEST_P(PipelineTest, PathThatCouldBreakTheLineIsEscaped) {
  get("/a%0Ab%22c%E2%80%A8");
  auto lines = splitLines(server_.waitForOutputLines(2));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parseLogLine(lines[0]).Path, R"("/a\nb\"c\u2028")");
}

class AccessLogProxyTest : public testing::TestWithParam<Transport> {};
ENCORE_OVER_BOTH_TRANSPORTS(AccessLogProxyTest);

TEST_P(AccessLogProxyTest, TrustedProxyNetworksLetForwardedForNameTheClient) {
  TempDir dir;
  ServerProcess server(dir.path(), overTransport(GetParam(), {{"TRUSTED_PROXY_NETWORKS", "127.0.0.0/8, ::1/128"}}));
  server.exchange(
      "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "X-Forwarded-For: 203.0.113.7, 198.51.100.2\r\n\r\n");
  auto lines = splitLines(server.waitForOutputLines(2));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parseLogLine(lines[0]).Client, "198.51.100.2");
  // The same peer names another client next time: no line keeps the last.
  server.exchange("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Forwarded-For: 192.0.2.1\r\n\r\n");
  lines = splitLines(server.waitForOutputLines(4));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(parseLogLine(lines[2]).Client, "192.0.2.1");
  EXPECT_EQ(parseLogLine(lines[3]).Client, "192.0.2.1");

  TempDir other;
  ServerProcess untrusting(other.path(), overTransport(GetParam()));
  untrusting.exchange("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Forwarded-For: 203.0.113.7\r\n\r\n");
  lines = splitLines(untrusting.waitForOutputLines(2));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parseLogLine(lines[0]).Client, "127.0.0.1");
}

// --- JSON access log ---

class JsonAccessLogTest : public testing::TestWithParam<Transport> {};
ENCORE_OVER_BOTH_TRANSPORTS(JsonAccessLogTest);

TEST_P(JsonAccessLogTest, OneParsableObjectPerRequestWithHostileInput) {
  TempDir dir;
  ServerProcess server(dir.path(), overTransport(GetParam(), {{"ENCORE_ACCESS_LOG", "json"}}));
  const std::string kLong(8000, 'a');
  // On one keep-alive connection: a health check with every header the line
  // reports, a not-found path full of escapes with hostile headers, and a
  // refused origin.
  Client client(server);
  client.send(
      "GET /health?x=1 HTTP/1.1\r\nHost: x\r\nUser-Agent: curl/8.0\r\nReferer: http://frontend:3000/\r\n"
      "X-Request-Id: req-42\r\n"
      "traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\r\n\r\n");
  client.readReply();
  client.send("GET /a%22b%5C%0A%FF%00\"\\" + kLong + "?q=%22\"\\\xff HTTP/1.1\r\nHost: x\r\n" +
              "User-Agent: \"}\\ \xff\xfe\tcaf\xc3\xa9\r\nReferer: \"\r\nX-Request-Id: has space\r\n"
              "Traceparent: 00-00000000000000000000000000000000-00f067aa0ba902b7-01\r\n\r\n");
  client.readReply();
  client.send("GET /health HTTP/1.1\r\nHost: x\r\nOrigin: http://evil.example\r\nConnection: close\r\n\r\n");
  client.readReply();

  const auto lines = splitLines(server.waitForOutputLines(3));
  ASSERT_EQ(lines.size(), 3u) << server.standardOutput();
  std::vector<nlohmann::json> objects;
  for (const auto& line : lines) objects.push_back(nlohmann::json::parse(line));

  const auto& health = objects[0];
  EXPECT_EQ(health["method"], "GET");
  EXPECT_EQ(health["path"], "/health");
  EXPECT_EQ(health["query"], "x=1");
  EXPECT_EQ(health["status"], 200);
  EXPECT_EQ(health["bytes_sent"], 58);
  EXPECT_TRUE(health["duration"].is_number());
  EXPECT_GE(health["duration"].get<double>(), 0.0);
  EXPECT_EQ(health["client_address"], "127.0.0.1");
  EXPECT_EQ(health["user_agent"], "curl/8.0");
  EXPECT_EQ(health["referer"], "http://frontend:3000/");
  EXPECT_EQ(health["request_id"], "req-42");
  EXPECT_EQ(health["trace_id"], "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_TRUE(
      std::regex_match(health["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
      << health["time"];

  const auto& hostile = objects[1];
  EXPECT_EQ(hostile["status"], 404);
  // What went out: the not-found body, which the router writes after the
  // stages have returned.
  EXPECT_EQ(hostile["bytes_sent"], std::string_view("404 page not found").size());
  EXPECT_EQ(hostile["path"], "/a%22b%5C%0A%FF%00\"\\" + kLong);
  EXPECT_EQ(hostile["query"], "q=%22\"\\\xef\xbf\xbd");
  EXPECT_EQ(hostile["user_agent"], "\"}\\ \xef\xbf\xbd\xef\xbf\xbd\tcaf\xc3\xa9");
  EXPECT_EQ(hostile["referer"], "\"");
  EXPECT_TRUE(std::regex_match(hostile["request_id"].get<std::string>(), std::regex("[0-9a-f]{32}")))
      << hostile["request_id"];
  EXPECT_FALSE(hostile.contains("trace_id"));

  EXPECT_EQ(objects[2]["status"], 403);
  EXPECT_EQ(objects[2]["bytes_sent"], 0);
  EXPECT_NE(objects[2]["request_id"], hostile["request_id"]);
  EXPECT_EQ(server.standardError(), "");
}

TEST_P(JsonAccessLogTest, TextKeepsTheTwoTextLines) {
  TempDir dir;
  ServerProcess server(dir.path(), overTransport(GetParam(), {{"ENCORE_ACCESS_LOG", "text"}}));
  server.exchange("GET /health?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto lines = splitLines(server.waitForOutputLines(2));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(parseLogLine(line).Path, "\"/health?x=1\"");
}

TEST(JsonAccessLogStartTest, UnknownFormatStopsTheStart) {
  TempDir dir;
  auto result = runToExit(dir.path(), {{"PORT", "0"}, {"ENCORE_ACCESS_LOG", "JSON"}});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(result.Output, "");
  const std::string expected = " Failed to start server:invalid ENCORE_ACCESS_LOG \"JSON\": want text or json\n";
  ASSERT_EQ(result.Error.size(), 19 + expected.size()) << result.Error;
  EXPECT_EQ(result.Error.substr(19), expected);
}

TEST(AccessLogProxyStartTest, BadTrustedProxyNetworkStopsTheStart) {
  TempDir dir;
  auto result = runToExit(dir.path(), {{"PORT", "0"}, {"TRUSTED_PROXY_NETWORKS", "10.0.0.0/8,10.0.0.0/40"}});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(result.Output, "");
  const std::string expected =
      " Failed to start server:invalid TRUSTED_PROXY_NETWORKS entry \"10.0.0.0/40\": want address/prefix-length, "
      "such as 10.0.0.0/8 or fd00::/8\n";
  ASSERT_EQ(result.Error.size(), 19 + expected.size()) << result.Error;
  EXPECT_EQ(result.Error.substr(19), expected);
}

// The same requests over clear text and over TLS leave the same lines, in
// either format, but for what differs from one request to the next (the
// time, the latency): the client's address, the forwarded one a trusted
// proxy names, the status, the bytes sent and the headers reported.
TEST(AccessLogTransportTest, TheLinesOverTlsAreTheLinesOverClearText) {
  const std::vector<std::string> kRequests = {
      "GET /health?x=1 HTTP/1.1\r\nHost: x\r\nUser-Agent: curl/8.0\r\nReferer: http://frontend:3000/\r\n"
      "X-Request-Id: req-1\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.7, 198.51.100.2\r\nX-Request-Id: req-2\r\n\r\n",
      "GET /a%0Ab HTTP/1.1\r\nHost: x\r\nX-Request-Id: req-3\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: x\r\nOrigin: http://evil.example\r\nX-Request-Id: req-4\r\n"
      "Connection: close\r\n\r\n",
  };
  const auto linesOver = [&](Transport transport, const std::string& format) {
    TempDir dir;
    ServerProcess server(dir.path(), overTransport(transport, {{"ENCORE_ACCESS_LOG", format},
                                                               {"TRUSTED_PROXY_NETWORKS", "127.0.0.0/8"}}));
    Client client(server);
    for (const std::string& request : kRequests) {
      client.send(request);
      client.readReply();
    }
    const size_t perRequest = format == "json" ? 1 : 2;
    std::vector<std::string> lines = splitLines(server.waitForOutputLines(perRequest * kRequests.size()));
    EXPECT_EQ(lines.size(), perRequest * kRequests.size());
    for (std::string& line : lines) {
      if (format == "json") {
        nlohmann::json object = nlohmann::json::parse(line);
        object.erase("time");
        object.erase("duration");
        line = object.dump();
      } else {
        LogLine parsed = parseLogLine(line);
        line = std::to_string(parsed.Status) + " " + parsed.Client + " " + parsed.Method + " " + parsed.Path;
      }
    }
    return lines;
  };
  for (const std::string format : {"text", "json"}) {
    SCOPED_TRACE(format);
    const std::vector<std::string> clear = linesOver(Transport::Clear, format);
    EXPECT_EQ(linesOver(Transport::Tls, format), clear);
    ASSERT_EQ(clear.size(), format == "json" ? 4u : 8u);
    EXPECT_NE(clear[format == "json" ? 1 : 2].find("198.51.100.2"), std::string::npos) << clear[2];
  }
}

// --- Cross-origin policy ---

const std::string kPreflightReply =
    "HTTP/1.1 204 No Content\r\n"
    "Access-Control-Allow-Credentials: true\r\n"
    "Access-Control-Allow-Headers: Origin,Content-Type,Accept,Authorization,X-Metrics-Size\r\n"
    "Access-Control-Allow-Methods: GET,POST,PUT,DELETE,OPTIONS\r\n"
    "Access-Control-Allow-Origin: http://localhost:3000\r\n"
    "Vary: Origin\r\n"
    "Vary: Access-Control-Request-Method\r\n"
    "Vary: Access-Control-Request-Headers\r\n"
    "Date: X\r\n"
    "Connection: close\r\n\r\n";

// 58 bytes long; the expected Content-Length values and bytes_sent depend on that, so a change to
// the text means changing them too.
const std::string kHealthBody = R"({"message":"Backend API service is running","status":"ok"})";

TEST_P(PipelineTest, PreflightFromAllowedOriginGetsTheFull204) {
  for (std::string path : {"/", "/health", "/elsewhere"}) {
    SCOPED_TRACE(path);
    // With and without the preflight's request headers.
    EXPECT_EQ(maskDate(server_.exchange("OPTIONS " + path +
                                        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                        "Origin: http://localhost:3000\r\n"
                                        "Access-Control-Request-Method: POST\r\n"
                                        "Access-Control-Request-Headers: content-type\r\n\r\n")),
              kPreflightReply);
    EXPECT_EQ(maskDate(server_.exchange("OPTIONS " + path +
                                        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                        "Origin: http://localhost:3000\r\n\r\n")),
              kPreflightReply);
  }
}

TEST_P(PipelineTest, AllowedOriginGetsTheOrdinaryHeadersOnTheHandlersReply) {
  EXPECT_EQ(get("/health", "Origin: http://frontend:3000\r\n"),
            "HTTP/1.1 200 OK\r\n"
            "Access-Control-Allow-Credentials: true\r\n"
            "Access-Control-Allow-Origin: http://frontend:3000\r\n"
            "Access-Control-Expose-Headers: Content-Length\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Vary: Origin\r\n"
            "Date: X\r\n"
            "Content-Length: 58\r\n"
            "Connection: close\r\n\r\n" +
                kHealthBody);
  // Lower-case "options" is no preflight: the not-found reply, with the headers.
  EXPECT_EQ(maskDate(server_.exchange("options /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                      "Origin: http://frontend:3000\r\n\r\n")),
            "HTTP/1.1 404 Not Found\r\n"
            "Access-Control-Allow-Credentials: true\r\n"
            "Access-Control-Allow-Origin: http://frontend:3000\r\n"
            "Access-Control-Expose-Headers: Content-Length\r\n"
            "Content-Type: text/plain\r\n"
            "Vary: Origin\r\n"
            "Date: X\r\n"
            "Content-Length: 18\r\n"
            "Connection: close\r\n\r\n"
            "404 page not found");
}

TEST_P(PipelineTest, ForeignOriginIsRefusedWith403) {
  for (std::string origin :
       {"null", "http://localhost:3000/", "HTTP://LOCALHOST:3000", "http://localhost:3001", "https://localhost:3000"}) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(get("/health", "Origin: " + origin + "\r\n"),
              "HTTP/1.1 403 Forbidden\r\nDate: X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  // An upload from a foreign origin never reaches the upload handler.
  EXPECT_EQ(maskDate(server_.exchange("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                      "Origin: http://evil.example\r\nContent-Length: 5\r\n\r\nhello")),
            "HTTP/1.1 403 Forbidden\r\nDate: X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_P(PipelineTest, SameHostOrEmptyOriginGetsNoCrossOriginHeaders) {
  const std::string plainHealth =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: X\r\nContent-Length: 58\r\n"
      "Connection: close\r\n\r\n" +
      kHealthBody;
  const std::string sameHost = "http://" + hostHeader();
  auto request = [&](const std::string& method, const std::string& path, const std::string& origin) {
    return maskDate(server_.exchange(method + " " + path + " HTTP/1.1\r\nHost: " + hostHeader() +
                                     "\r\nConnection: close\r\nOrigin: " + origin + "\r\n\r\n"));
  };
  EXPECT_EQ(request("GET", "/health", sameHost), plainHealth);
  EXPECT_EQ(request("GET", "/health", ""), plainHealth);
  EXPECT_TRUE(
      request("OPTIONS", "/health", sameHost).starts_with("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain"));
}

TEST_P(PipelineTest, OnlyTheFirstOriginLineCounts) {
  EXPECT_TRUE(get("/health", "Origin: http://localhost:3000\r\nOrigin: http://evil.example\r\n")
                  .starts_with("HTTP/1.1 200 OK\r\nAccess-Control-Allow-Credentials: true\r\n"));
  EXPECT_TRUE(get("/health", "Origin: http://evil.example\r\nOrigin: http://localhost:3000\r\n")
                  .starts_with("HTTP/1.1 403 Forbidden\r\n"));
}

TEST_P(PipelineTest, OptionsStarIsAnsweredByTheServerWhateverTheOrigin) {
  EXPECT_EQ(maskDate(server_.exchange("OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                      "Origin: http://localhost:3000\r\n\r\n")),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: X\r\nConnection: close\r\n\r\n");
}

// --- Trailing-slash redirect ---

TEST_P(PipelineTest, GetHealthWithSlashRedirectsWithTheLinkBody) {
  EXPECT_EQ(get("/health/", "Origin: http://localhost:3000\r\n"),
            "HTTP/1.1 301 Moved Permanently\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Location: /health\r\n"
            "Date: X\r\n"
            "Content-Length: 42\r\n"
            "Connection: close\r\n\r\n"
            "<a href=\"/health\">Moved Permanently</a>.\n\n");
  EXPECT_NE(get("/health/?a=1").find("\r\nLocation: /health?a=1\r\n"), std::string::npos);
}

TEST_P(PipelineTest, ForwardedPrefixShapesTheLocation) {
  const struct {
    const char* prefix;
    const char* location;
  } kCases[] = {
      {"/api", "/api/health"}, {"/api/", "/api/health"}, {"//api", "/api/health"},  {"/a.b/c", "/ab/c/health"},
      {"..", "/health"},       {"...", "/health"},       {"api", "api/api/health"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.prefix);
    std::string reply = get("/health/", std::string("X-Forwarded-Prefix: ") + c.prefix + "\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 301 Moved Permanently\r\n")) << reply;
    EXPECT_NE(reply.find(std::string("\r\nLocation: ") + c.location + "\r\n"), std::string::npos) << reply;
  }
  // A header of nothing but spaces is no prefix.
  std::string reply = get("/health/", "X-Forwarded-Prefix:    \r\n");
  EXPECT_NE(reply.find("\r\nLocation: /health\r\n"), std::string::npos) << reply;
}

TEST_P(PipelineTest, PostDoubleSlashRedirectsWithoutBody) {
  EXPECT_EQ(
      maskDate(server_.exchange("POST // HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")),
      "HTTP/1.1 307 Temporary Redirect\r\nLocation: /\r\nDate: X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The body is not read by any handler; the keep-alive connection goes on.
  Client client(server_);
  client.send("POST // HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(maskDate(client.readReply()),
            "HTTP/1.1 307 Temporary Redirect\r\nLocation: /\r\nDate: X\r\nContent-Length: 0\r\n\r\n");
  client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(client.readReply().find(kHealthBody), std::string::npos);
}

// --- Recovery, with the test-only server ---

// How long the reply to a failing request may take. The report is written
// before the reply goes out, and the first report on each event loop reads
// the debug information of the binary and its libraries to name the stack:
// about 0.2 s on an idle machine, seconds on a loaded one (ctest -j8 on two
// cores). A bound on a hang, not an expected time.
constexpr auto kFirstReportTimeout = std::chrono::seconds(60);

// Runs a different binary, whose routes throw, with no extra environment settings. The directory
// again has to precede the server.
class RecoveryTest : public testing::Test {
 protected:
  TempDir dir_;
  ServerProcess server_{dir_.path(), {}, THROWING_SERVER_BINARY};
};

TEST_F(RecoveryTest, FailingHandlerGets500AndOneReport) {
  Client client(server_);
  client.send("GET /fail HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(maskDate(client.readReply(false, kFirstReportTimeout)),
            "HTTP/1.1 500 Internal Server Error\r\nDate: X\r\nContent-Length: 0\r\n\r\n");
  // The connection goes on serving.
  client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(client.readReply().find(kHealthBody), std::string::npos);

  std::string report = server_.waitForError("\x1b[0m\n");
  ASSERT_TRUE(report.starts_with("\n\n\x1b[31m")) << report;
  static const std::regex kReport(
      "\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[Recovery\\] \\d{4}/\\d\\d/\\d\\d - "
      "\\d\\d:\\d\\d:\\d\\d "
      "panic recovered:\nhandler failed\n"
      "[^\n]*/tests/integration/throwing_server\\.cc:[0-9]+ \\(0x[0-9a-f]+\\)\n"
      "\t[^\n]*failHandler[^\n]*: throw std::runtime_error\\(\"handler failed\"\\);  // throw site of GET /fail\n");
  EXPECT_TRUE(std::regex_search(report, kReport, std::regex_constants::match_continuous)) << report;
  EXPECT_TRUE(report.ends_with("\x1b[0m\n")) << report;
  EXPECT_EQ(report.find("panic recovered:", report.find("panic recovered:") + 1), std::string::npos) << report;

  auto lines = splitLines(server_.waitForOutputLines(4));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(parseLogLine(lines[0]).Status, 500);
  EXPECT_EQ(parseLogLine(lines[1]).Status, 500);
}

// Once the head is on the wire the status can no longer become 500, so client and log both see
// 200, and the failure shows up only in the report.
TEST_F(RecoveryTest, FailureAfterTheCommitKeepsTheStatusAndTheBytesSent) {
  std::string reply = maskDate(
      server_.exchange("GET /fail-committed HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", kFirstReportTimeout));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n")) << reply;
  EXPECT_NE(reply.find("partial"), std::string::npos) << reply;
  // Called for the wait alone: standardError below must not be read before the report is complete.
  server_.waitForError("\x1b[0m\n");
  auto lines = splitLines(server_.waitForOutputLines(2));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parseLogLine(lines[0]).Status, 200);
  EXPECT_EQ(parseLogLine(lines[1]).Status, 200);
  std::string errors = server_.standardError();
  size_t reports = 0;
  // Each hit moves the search on by one character, so the loop counts the occurrences and stops
  // when find returns npos.
  for (size_t at = 0; (at = errors.find("panic recovered:\nhandler failed after commit\n", at)) != std::string::npos;
       ++at) {
    ++reports;
  }
  EXPECT_EQ(reports, 1u);
}

}  // namespace
}  // namespace encore
