// Runs the encore-upload binary as a user would: decodes what it writes, and
// holds both of its modes to the shared test vectors of docs/upload-vectors.txt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "metrics/calibration.h"
#include "metrics/metrics_format.h"
#include "service/version.h"
#include "support/temp_dir.h"

namespace encore {
namespace {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

ToolRun runTool(const std::string& arguments) {
  ToolRun run;
  const testing_support::TempDir errors;
  const std::string errorPath = errors.pathOf("stderr");
  const std::string command = std::string(ENCORE_UPLOAD_PATH) + " " + arguments + " 2>" + errorPath;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.out.append(buffer.data(), n);
  int raw = ::pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream error(errorPath);
  std::ostringstream text;
  text << error.rdbuf();
  run.err = text.str();
  return run;
}

// Runs the tool with `arguments` on a terminal of its own (a pseudo-terminal
// as its standard output and error), as a person at a shell does; returns
// its exit status and what the terminal showed.
ToolRun runOnTerminal(const std::vector<std::string>& arguments) {
  ToolRun run;
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) return run;
  const std::string side = ::ptsname(terminal);
  std::vector<std::string> words = {ENCORE_UPLOAD_PATH};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int screen = ::open(side.c_str(), O_RDWR);
    ::dup2(screen, STDOUT_FILENO);
    ::dup2(screen, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int raw = 0;
  ::waitpid(child, &raw, 0);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  // What the terminal holds: the child's side is closed, so a read ends.
  pollfd ready{terminal, POLLIN, 0};
  char buffer[4096];
  ssize_t n = 0;
  while (::poll(&ready, 1, 200) == 1 && (n = ::read(terminal, buffer, sizeof buffer)) > 0) run.out.append(buffer, n);
  ::close(terminal);
  return run;
}

// A body in a file of its own, for --decode FILE.
class BodyFile {
 public:
  explicit BodyFile(const std::string& bytes) : path_(dir_.writeFile("body", bytes)) {}
  const std::string& path() const { return path_; }

 private:
  // Must stay declared before path_: members are initialized in declaration order, and path_ is
  // made by a call on dir_.
  testing_support::TempDir dir_;
  std::string path_;
};

// Removes spaces only. For a text of nothing but spaces the first erase clears it, and the second
// then starts at npos + 1, which is 0, and is harmless.
std::string trimmed(std::string text) {
  text.erase(0, text.find_first_not_of(' '));
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// The lines of docs/upload-vectors.txt that are not comments, split at "|".
std::vector<std::vector<std::string>> uploadVectors() {
  const char* source = std::getenv("ENCORE_SOURCE_DIR");
  std::ifstream file(std::string(source != nullptr ? source : ".") + "/docs/upload-vectors.txt");
  std::vector<std::vector<std::string>> vectors;
  for (std::string line; std::getline(file, line);) {
    // The '#' counts only as the first character; an indented one would be read as a vector.
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream parts(line);
    // getline reports no empty field after a final '|', so "a|b|" gives two fields, not three.
    for (std::string field; std::getline(parts, field, '|');) fields.push_back(trimmed(field));
    vectors.push_back(std::move(fields));
  }
  return vectors;
}

// Read in binary so that the comparison is byte for byte. A file that cannot be opened gives an
// empty string, which the comparison then reports as a difference.
std::string sourceFile(const std::string& relative) {
  const char* source = std::getenv("ENCORE_SOURCE_DIR");
  std::ifstream file(std::string(source != nullptr ? source : ".") + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Spaces are dropped before pairing, so the vectors may group digits freely: "01 0203" gives three
// bytes. An odd last digit is ignored, and a pair that does not begin with a number makes
// std::stoi throw.
std::string fromHex(const std::string& hex) {
  std::string bytes;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// An accept line holds verdict, name, session, actions and body in hex; a reject line holds
// verdict, name, body in hex and reason.
TEST(EncoreUploadTest, EncodesAndDecodesTheSharedVectors) {
  const auto vectors = uploadVectors();
  // Without this a missing file would give no vectors, and the loop would pass without checking
  // anything.
  ASSERT_GE(vectors.size(), 8u) << "docs/upload-vectors.txt not found or empty";
  for (const auto& fields : vectors) {
    SCOPED_TRACE(fields.at(1));
    if (fields.at(0) == "accept") {
      ASSERT_EQ(fields.size(), 5u);
      // "-" stands for no actions, which makes an upload of the header alone.
      const std::string actions = fields[3] == "-" ? "" : fields[3];
      const std::string body = fromHex(fields[4]);
      EXPECT_EQ(runTool("--session " + fields[2] + " " + actions).out, body);
      BodyFile file(body);
      ToolRun decoded = runTool("--decode " + file.path());
      EXPECT_EQ(decoded.status, 0);
      EXPECT_NE(decoded.out.find("session      " + fields[2] + "\n"), std::string::npos) << decoded.out;
      std::istringstream each(actions);
      for (std::string action; each >> action;) {
        // The report prints decimal numbers and always a timestamp, so a vector must spell its
        // actions that way: "1:0" would not be found where the report has "1:0:0". The two leading
        // spaces keep "1:0:0" from matching the end of "11:0:0".
        EXPECT_NE(decoded.out.find("  " + action + "\n"), std::string::npos) << action << "\n" << decoded.out;
      }
      EXPECT_NE(decoded.out.find("accepted: the service answers with a random track"), std::string::npos);
    } else {
      ASSERT_EQ(fields.at(0), "reject");
      ASSERT_EQ(fields.size(), 4u);
      BodyFile file(fromHex(fields[2]));
      ToolRun decoded = runTool("--decode " + file.path());
      EXPECT_EQ(decoded.status, 1);
      // The line feed makes the vector's reason match to its end, so a vector cannot give just the
      // beginning of the message.
      EXPECT_NE(decoded.out.find("rejected: " + fields[3] + "\n"), std::string::npos) << decoded.out;
      EXPECT_NE(decoded.out.find("Error parsing metrics: unexpected EOF"), std::string::npos);
    }
  }
}

TEST(EncoreUploadTest, DecodeReadsStandardInputAndNamesTheOutcome) {
  // The 12 calibration actions and the extra one make a count of 13, and the extra one is listed
  // at index 12. Its type, 4, is the one the match skips, so the upload still earns the special
  // file.
  ToolRun calibration = runTool("--calibration 4:9 | " ENCORE_UPLOAD_PATH " --decode");
  EXPECT_EQ(calibration.status, 0);
  EXPECT_NE(calibration.out.find("count        13\n"), std::string::npos) << calibration.out;
  EXPECT_NE(calibration.out.find("  12  4:9:0\n"), std::string::npos) << calibration.out;
  EXPECT_NE(calibration.out.find("the service answers with assets/flag.mp3\n"), std::string::npos);

  ToolRun empty = runTool("--decode - < /dev/null");
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "empty: the service takes an empty body as no actions and answers with a random track\n");

  // A file that cannot be opened shares status 1 with a rejected upload; wrong use of --decode
  // gives 2.
  EXPECT_EQ(runTool("--decode /nonexistent/upload.bin").status, 1);
  for (const char* arguments : {"--decode a b", "1:0 --decode"}) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(runTool(arguments).status, 2);
  }
}

TEST(EncoreUploadTest, HelpDescribesEveryMode) {
  ToolRun help = runTool("--help");
  EXPECT_EQ(help.status, 0);
  for (const char* mode :
       {"--calibration", "--session HEX16", "--decode [FILE]", "--calibration-json", "standard input", "Exit status"}) {
    EXPECT_NE(help.out.find(mode), std::string::npos) << mode;
  }
}

TEST(EncoreUploadTest, CalibrationUploadMatchesAndAnythingAfterItDoesNot) {
  ToolRun calibration = runTool("--calibration");
  ASSERT_EQ(calibration.status, 0);
  auto parsed = parseMetrics(calibration.out);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Actions, computeMetricsBaseline());
  EXPECT_TRUE(evaluateMetricsQuality(*parsed));

  // One action before the sequence and two after it make 15. The earlier one does not disturb the
  // match, and the later ones are of the skipped type 4.
  ToolRun withSkips = runTool("0x10:1 --calibration 4:7:9 4:0");
  ASSERT_EQ(withSkips.status, 0);
  parsed = parseMetrics(withSkips.out);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Actions.size(), 15u);
  EXPECT_EQ(parsed->Actions.front(), (ActionRecord{16, 1, 0}));
  EXPECT_TRUE(evaluateMetricsQuality(*parsed));

  // Type 1 is not skipped, so a single such action after the sequence ends the match.
  ToolRun oneMore = runTool("--calibration 1:0");
  parsed = parseMetrics(oneMore.out);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(evaluateMetricsQuality(*parsed));
}

TEST(EncoreUploadTest, EncodesSessionAndActionsExactly) {
  ToolRun run = runTool("--session 0001020304050607 1:2:259");
  ASSERT_EQ(run.status, 0);
  // Eight session bytes, count 1 and check value 1, then the record, with each number in
  // little-endian order. The timestamp 259 is 0x103, hence 3, 1, 0, 0. The check value is count 1
  // XOR type 1 XOR value 2 XOR the timestamp's low byte 3, which is 1.
  const unsigned char want[] = {0, 1, 2, 3, 4, 5, 6, 7, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 0, 0};
  // The length is passed explicitly because the bytes contain zeros, at which a plain C string
  // would end.
  EXPECT_EQ(run.out, std::string(reinterpret_cast<const char*>(want), sizeof want));

  // The largest 32-bit number in three spellings; the hex digits of numbers and session may be in
  // either case.
  ToolRun maximal = runTool("--session ffFFffFFffFFffFF 0xFFFFFFFF:4294967295:0xffffffff");
  ASSERT_EQ(maximal.status, 0);
  auto parsed = parseMetrics(maximal.out);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Actions, (std::vector<ActionRecord>{{UINT32_MAX, UINT32_MAX, UINT32_MAX}}));

  ToolRun headerOnly = runTool("--session 0000000000000000");
  EXPECT_EQ(headerOnly.out, std::string(16, '\0'));
}

TEST(EncoreUploadTest, BadArgumentsAreUsageErrors) {
  for (const char* arguments :
       {"", "1", "1:", ":1", "1:x", "1:2:3:4", "-1:2", "+1:2", "1:0x", "4294967296:0", "0x100000000:0",
        "1:2:99999999999", "--session", "--session 0011", "--session 00112233445566778", "--session 00112233445566zz",
        "--bogus", "--calibration-json 1:0", "1:0 --calibration-json"}) {
    SCOPED_TRACE(arguments);
    ToolRun run = runTool(arguments);
    EXPECT_EQ(run.status, 2);
    // Nothing may reach standard output on a bad argument, or a pipeline would send a partial
    // upload.
    EXPECT_TRUE(run.out.empty());
  }
}

TEST(EncoreUploadTest, AnErrorIsOneLineAndAHintRatherThanTheWholeUsage) {
  for (const auto& [arguments, problem] : {
           std::pair<std::string, std::string>{"--bogus", "unknown option \"--bogus\""},
           {"1:x", "invalid action \"1:x\": expected TYPE:VALUE[:TIMESTAMP] with unsigned 32-bit numbers"},
           {"--version 1:0", "--version takes no other argument"},
       }) {
    SCOPED_TRACE(arguments);
    const ToolRun run = runTool(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "encore-upload: " + problem + "\n(encore-upload --help shows the usage)\n");
  }
}

TEST(EncoreUploadTest, VersionNamesTheRevisionAsTheServiceDoes) {
  for (const char* option : {"--version", "-V"}) {
    const ToolRun run = runTool(option);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string("encore-upload ") + kEncoreVersion + " (revision " + kEncoreRevision + ")\n");
  }
}

// An upload is binary: on a terminal it would only garble the screen.
TEST(EncoreUploadTest, AnUploadIsNotWrittenToATerminalUnlessAskedFor) {
  const ToolRun refused = runOnTerminal({"--calibration"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("encore-upload: not writing a binary upload to a terminal: pipe it (| curl "
                             "--data-binary @- URL), redirect it (> upload.bin), or give --to-terminal"),
            std::string::npos)
      << refused.out;

  const ToolRun told = runOnTerminal({"--to-terminal", "--session", "4142434445464748", "1:2"});
  EXPECT_EQ(told.status, 0);
  EXPECT_NE(told.out.find("ABCDEFGH"), std::string::npos) << told.out;  // the session's bytes, as sent

  // Text is fine on a terminal, and a pipe is no terminal.
  EXPECT_EQ(runOnTerminal({"--decode", "/dev/null"}).status, 0);
  EXPECT_EQ(runTool("--calibration").status, 0);
}

// The demo page explains the sequence from demo/web/calibration.json; it must
// be exactly what the tool prints for the deployed tables, or the page would
// guide listeners through a sequence the service does not know.
TEST(EncoreUploadTest, CalibrationJsonIsTheBaselineAndTheDemoPageHasIt) {
  ToolRun run = runTool("--calibration-json");
  ASSERT_EQ(run.status, 0);
  const nlohmann::json json = nlohmann::json::parse(run.out);
  EXPECT_EQ(json.at("skippedType"), 4);
  const std::vector<ActionRecord> baseline = computeMetricsBaseline();
  ASSERT_EQ(json.at("steps").size(), baseline.size());
  for (size_t i = 0; i < baseline.size(); ++i) {
    const nlohmann::json& step = json.at("steps").at(i);
    EXPECT_EQ(step.at("type"), baseline[i].Type) << i;
    EXPECT_EQ(step.at("value"), baseline[i].Value) << i;
    // The match compares the value for types 5 and 6 only; for other types the type alone decides.
    EXPECT_EQ(step.at("valueCompared"), baseline[i].Type == 5 || baseline[i].Type == 6) << i;
  }
  // Compares text, not parsed JSON, so a change of spacing in the formatter also requires a new
  // copy of the page's file.
  EXPECT_EQ(sourceFile("demo/web/calibration.json"), run.out)
      << "regenerate it: build/release/tools/encore-upload --calibration-json > demo/web/calibration.json";
}

}  // namespace
}  // namespace encore
