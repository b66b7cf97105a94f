#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/pipeline/access_log_json.h"
#include "server/pipeline/access_log_stage.h"
#include "server/pipeline/router.h"
#include "support/recording_sink.h"

namespace encore {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::RecordingSink;
using testing_support::StringBody;

// The fraction has nine digits, so cutting to microseconds shows as .123456 where rounding would
// give .123457. The conversion needs a system_clock that counts nanoseconds, as on Linux with
// libstdc++.
const std::chrono::system_clock::time_point kTime =
    std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + 15h + 4min + 5s + 123456789ns;

// Counts up from 0 byte by byte, or fails.
class CountingRandom : public RandomSource {
 public:
  Result<void> fill(void* buffer, size_t size) override {
    if (fails_) return fail("getrandom: no entropy");
    auto* bytes = static_cast<unsigned char*>(buffer);
    // next_ runs on from call to call, so two fills of 16 bytes give 00 to 0f and then 10 to 1f,
    // and ids made in a row differ.
    for (size_t i = 0; i < size; ++i) bytes[i] = next_++;
    return {};
  }
  void failFromNowOn() { fails_ = true; }

 private:
  unsigned char next_ = 0;
  bool fails_ = false;
};

std::string jsonText(std::string_view text) {
  std::string out;
  appendJsonLogText(out, text);
  return out;
}

// The results are compared byte for byte. DEL is escaped although JSON allows it raw, while <, >,
// & and U+2028 pass through unchanged. The case with the NUL states its length of 5, since a
// string_view made from the literal alone would end at the NUL.
TEST(AppendJsonLogTextTest, EscapesEveryHostileByte) {
  const struct {
    std::string_view In;
    std::string_view Out;
  } kCases[] = {
      {"", R"("")"},
      {"/health", R"("/health")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\0\x01\x1b\x1f\x7f", 5), R"("\u0000\u0001\u001b\u001f\u007f")"},
      {"<a href='x'>&</a>", R"("<a href='x'>&</a>")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
      // Invalid UTF-8: a lone continuation byte, a cut sequence, an overlong
      // slash, a surrogate and a byte never used in UTF-8, one \ufffd a byte.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xff", R"("\ufffd")"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(jsonText(c.In), c.Out) << testing::PrintToString(std::string(c.In));
    // A real parser has to accept the text as well, which would expose an expected value that is
    // not valid JSON itself.
    EXPECT_TRUE(json::accept(jsonText(c.In))) << c.Out;
  }
}

// Referer and TraceId are left unset. The line then shows an empty referer but no trace_id member
// at all.
AccessJsonRecord healthRecord() {
  AccessJsonRecord record;
  record.Time = kTime;
  record.Method = "GET";
  record.Path = "/health";
  record.Query = "x=1";
  record.Status = 200;
  record.BytesSent = 15;
  // Nanoseconds; the line gives seconds, so 1234567 becomes 0.001234567.
  record.Duration = 1234567;
  record.ClientAddress = "127.0.0.1";
  record.UserAgent = "curl/8.0";
  record.RequestId = "abc-123";
  return record;
}

TEST(AppendAccessJsonLineTest, WritesTheMembersInTheirOrder) {
  std::string line;
  appendAccessJsonLine(line, healthRecord());
  EXPECT_EQ(line, R"({"time":"2024-01-02T15:04:05.123456Z","method":"GET","path":"/health","query":"x=1","status":200,)"
                  R"("bytes_sent":15,"duration":0.001234567,"client_address":"127.0.0.1","user_agent":"curl/8.0",)"
                  R"("referer":"","request_id":"abc-123"})"
                  "\n");

  AccessJsonRecord record = healthRecord();
  record.Time = std::chrono::sys_days{std::chrono::year{1999} / 12 / 31} + 23h + 59min + 59s;
  record.Duration = 61500000000;
  record.TraceId = "4bf92f3577b34da6a3ce929d0e0e4736";
  line.clear();
  appendAccessJsonLine(line, record);
  EXPECT_NE(line.find(R"("time":"1999-12-31T23:59:59.000000Z")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("duration":61.500000000,)"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(R"("request_id":"abc-123","trace_id":"4bf92f3577b34da6a3ce929d0e0e4736"})"
                             "\n"))
      << line;

  record.Protocol = "HTTP/2.0";
  line.clear();
  appendAccessJsonLine(line, record);
  EXPECT_TRUE(line.ends_with(R"("trace_id":"4bf92f3577b34da6a3ce929d0e0e4736","protocol":"HTTP/2.0"})"
                             "\n"))
      << line;
}

// An id must have 1 to 128 characters, all of them printable ASCII other than the space, the
// double quote and the backslash. Such an id needs no escaping in JSON and cannot end the string
// early.
TEST(RequestIdTest, OnlyConservativeIdsAreKept) {
  EXPECT_TRUE(isWellFormedRequestId("a"));
  EXPECT_TRUE(isWellFormedRequestId("f81d4fae-7dec-11d0-a765-00a0c91e6bf6"));
  // This is all ASCII punctuation except the double quote and the backslash.
  EXPECT_TRUE(isWellFormedRequestId("!#$%&'()*+,-./:;<=>?@[]^_`{|}~"));
  EXPECT_TRUE(isWellFormedRequestId(std::string(128, 'x')));
  EXPECT_FALSE(isWellFormedRequestId(""));
  EXPECT_FALSE(isWellFormedRequestId(std::string(129, 'x')));
  EXPECT_FALSE(isWellFormedRequestId("a b"));
  EXPECT_FALSE(isWellFormedRequestId("a\"b"));
  EXPECT_FALSE(isWellFormedRequestId("a\\b"));
  EXPECT_FALSE(isWellFormedRequestId("a\tb"));
  EXPECT_FALSE(isWellFormedRequestId("a\x7f"));
  EXPECT_FALSE(isWellFormedRequestId("caf\xc3\xa9"));
}

TEST(RequestIdTest, GeneratedIdsAreSixteenRandomBytesInHex) {
  CountingRandom random;
  EXPECT_EQ(generateRequestId(random), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(generateRequestId(random), "101112131415161718191a1b1c1d1e1f");
  random.failFromNowOn();
  // A failed source gives an empty id, not one made from a partly filled buffer.
  EXPECT_EQ(generateRequestId(random), "");
}

TEST(TraceparentTest, OnlyAValidValueYieldsItsTraceId) {
  const std::string kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
  // The fields are version, trace id, parent id and flags. Flags of 01 and 00 are both accepted,
  // and so is a version other than 00.
  EXPECT_EQ(traceIdOfTraceparent("00-" + kTrace + "-00f067aa0ba902b7-01"), kTrace);
  EXPECT_EQ(traceIdOfTraceparent("01-" + kTrace + "-00f067aa0ba902b7-00"), kTrace);
  // Each value breaks one rule: empty, a trailing space, flags too short, upper-case hex, a zero
  // trace id, a zero parent id, version ff, a wrong separator, and a non-hex character in the
  // trace id and in the flags.
  const std::string kRefused[] = {
      "",
      "00-" + kTrace + "-00f067aa0ba902b7-01 ",
      "00-" + kTrace + "-00f067aa0ba902b7-1",
      "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",
      "00-" + std::string(32, '0') + "-00f067aa0ba902b7-01",
      "00-" + kTrace + "-0000000000000000-01",
      "ff-" + kTrace + "-00f067aa0ba902b7-01",
      "00_" + kTrace + "-00f067aa0ba902b7-01",
      "00-" + kTrace.substr(0, 31) + "g-00f067aa0ba902b7-01",
      "00-" + kTrace + "-00f067aa0ba902b7-0x",
  };
  for (const auto& value : kRefused) EXPECT_EQ(traceIdOfTraceparent(value), std::nullopt) << value;
}

TEST(RawPathTest, IsTheTargetWithoutQueryOrAuthority) {
  const struct {
    std::string Target;
    std::string Scheme;
    std::string_view Path;
  } kCases[] = {
      {"/a%20b?x=%22", "", "/a%20b"},         {"/health", "", "/health"},  {"/?", "", "/"},
      {"http://host:8080/a?b", "http", "/a"}, {"http://host", "http", ""},
  };
  for (const auto& c : kCases) {
    Request request;
    request.Target = c.Target;
    request.Scheme = c.Scheme;
    EXPECT_EQ(rawPathOfTarget(request), c.Path) << c.Target;
  }
}

TEST(AccessLogFormatTest, ReadsTextOrJsonAndRefusesTheRest) {
  const char* value = nullptr;
  // Captures value by reference, so each assignment below changes the next answer. Any other
  // variable name reads as unset.
  auto lookup = [&value](const char* name) { return std::strcmp(name, "ENCORE_ACCESS_LOG") == 0 ? value : nullptr; };
  // value is still null here, which stands for an unset variable and means text, as the empty
  // string does.
  EXPECT_EQ(readAccessLogFormat(lookup).value(), AccessLogFormat::Text);
  for (const char* text : {"", "text"}) {
    value = text;
    EXPECT_EQ(readAccessLogFormat(lookup).value(), AccessLogFormat::Text) << text;
  }
  value = "json";
  EXPECT_EQ(readAccessLogFormat(lookup).value(), AccessLogFormat::Json);
  // The value is neither trimmed nor folded to lower case, and the message quotes it, so a stray
  // space can be seen.
  for (const char* text : {"JSON", "json ", "yes"}) {
    value = text;
    auto format = readAccessLogFormat(lookup);
    ASSERT_FALSE(format) << text;
    EXPECT_EQ(format.error().Message, "invalid ENCORE_ACCESS_LOG \"" + std::string(text) + "\": want text or json");
  }
}

// Two access-log stages in json format, the inner one silent, as the service
// builds them, with a monotonic clock that moves by a fixed step at every
// reading.
class JsonAccessLogStageTest : public testing::Test {
 protected:
  void SetUp() override {
    AccessLogSettings settings;
    settings.Format = AccessLogFormat::Json;
    settings.Output = [this](std::string_view line) { lines_.emplace_back(line); };
    settings.OutputDescriptor = -1;
    settings.MonotonicClock = [this] { return std::chrono::steady_clock::time_point{} + 1ms * monoReadings_++; };
    // The round began 1 ms before the line's end reading.
    loop_.Clock.set(std::chrono::steady_clock::time_point{}, kTime - 1ms);
    settings.Random = &random_;
    router_.use(newAccessLogStage(settings));
    settings.WritesLine = false;
    router_.use(newAccessLogStage(settings));
    router_.handle("GET", "/health", [](RequestContext& c) { c.writeJson(200, {{"status", "ok"}}); });
  }

  // Serves `request` and returns its one line, parsed.
  json serveOne(Request request) {
    if (request.RemoteAddr.empty()) request.RemoteAddr = "127.0.0.1:43210";
    if (request.Method.empty()) request.Method = "GET";
    request.Body = &body_;
    request.Loop = &loop_;
    RecordingSink sink;
    lines_.clear();
    router_.serve(request, sink);
    EXPECT_EQ(lines_.size(), 1u);
    if (lines_.empty()) return {};
    EXPECT_TRUE(lines_[0].ends_with("\n"));
    EXPECT_EQ(std::count(lines_[0].begin(), lines_[0].end(), '\n'), 1) << lines_[0];
    return json::parse(lines_[0]);
  }

  // Target, path and query are given separately, as nothing in this helper splits the target.
  static Request at(std::string target, std::string path, std::string query = "") {
    Request request;
    request.Target = std::move(target);
    request.Path = std::move(path);
    request.RawQuery = std::move(query);
    return request;
  }

  Router router_;
  CountingRandom random_;
  StringBody body_{""};
  std::vector<std::string> lines_;
  LoopServices loop_;
  int monoReadings_ = 0;
};

TEST_F(JsonAccessLogStageTest, OneObjectPerRequestWithEveryMember) {
  Request request = at("/health?x=1", "/health", "x=1");
  request.Headers.add("User-Agent", "curl/8.0");
  request.Headers.add("Referer", "http://localhost:3000/");
  request.Headers.add("X-Request-Id", "req-7");
  request.Headers.add("Traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  const json line = serveOne(std::move(request));
  // The duration is one clock step, 1 ms, between the start and end readings of the outer stage.
  // Start and end readings by the silent stage would stretch it to 3 ms. The 15 bytes are the body
  // {"status":"ok"}.
  EXPECT_EQ(line, json::parse(R"({"time":"2024-01-02T15:04:05.123456Z","method":"GET","path":"/health",
      "query":"x=1","status":200,"bytes_sent":15,"duration":0.001,"client_address":"127.0.0.1",
      "user_agent":"curl/8.0","referer":"http://localhost:3000/","request_id":"req-7",
      "trace_id":"4bf92f3577b34da6a3ce929d0e0e4736"})"));
}

TEST_F(JsonAccessLogStageTest, NotFoundAndMissingHeadersStillGiveEveryMember) {
  const json line = serveOne(at("/missing", "/missing"));
  EXPECT_EQ(line["status"], 404);
  EXPECT_EQ(line["bytes_sent"], 18);  // "404 page not found", written after the chain
  EXPECT_EQ(line["query"], "");
  EXPECT_EQ(line["user_agent"], "");
  EXPECT_EQ(line["referer"], "");
  EXPECT_EQ(line["request_id"], "000102030405060708090a0b0c0d0e0f");
  EXPECT_FALSE(line.contains("trace_id"));
  EXPECT_FALSE(line.contains("protocol"));  // HTTP/1 lines are as they were
}

TEST_F(JsonAccessLogStageTest, AnHttp2RequestNamesItsProtocol) {
  Request request = at("/health", "/health");
  request.ProtoMajor = 2;
  request.ProtoMinor = 0;
  EXPECT_EQ(serveOne(std::move(request))["protocol"], "HTTP/2.0");
}

TEST_F(JsonAccessLogStageTest, HostilePathsAndHeadersStayOneParsableLine) {
  // The length is given because of the NUL in the middle; 20 counts every byte of the literal.
  const std::string kHostile("\"\\\n\r\x1b[31m\x7f\0\xff\xc0\xaf caf\xc3\xa9", 20);
  const std::string kLong(100000, 'a');
  Request request = at("/" + kLong + "?q=" + kLong, "/" + kLong, "q=" + kLong);
  request.Method = "G\"ET\n";
  request.Headers.add("User-Agent", kHostile);
  request.Headers.add("Referer", kHostile + kLong);
  // The quotes make this id unacceptable, so a generated one takes its place instead of an escaped
  // copy.
  request.Headers.add("X-Request-Id", "\"injected\":1");
  // The newline at the end makes an otherwise valid value invalid, and trace_id is left out.
  request.Headers.add("Traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\n");
  json line = serveOne(std::move(request));
  // Parsing undoes the escapes, so the valid characters come back unchanged. The three invalid
  // bytes ff, c0 and af each come back as U+FFFD, which is ef bf bd in UTF-8.
  const std::string kAsRead =
      "\"\\\n\r\x1b[31m\x7f" + std::string(1, '\0') + "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd caf\xc3\xa9";
  EXPECT_EQ(line["method"], "G\"ET\n");
  EXPECT_EQ(line["path"], "/" + kLong);
  EXPECT_EQ(line["query"], "q=" + kLong);
  EXPECT_EQ(line["user_agent"], kAsRead);
  EXPECT_EQ(line["referer"], kAsRead + kLong);
  EXPECT_EQ(line["request_id"], "000102030405060708090a0b0c0d0e0f");
  EXPECT_FALSE(line.contains("trace_id"));
  EXPECT_FALSE(line.contains("injected"));

  // A path with invalid UTF-8 and control bytes, as sent raw.
  line = serveOne(at("/a\x01\"\xfe", "/a\x01\"\xfe"));
  // The control byte 01 survives escaping and parsing, while the lone fe is replaced by U+FFFD.
  EXPECT_EQ(line["path"], "/a\x01\"\xef\xbf\xbd");
}

}  // namespace
}  // namespace encore
