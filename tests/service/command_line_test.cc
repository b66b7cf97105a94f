/*
 * Checks how the program's arguments turn into an outcome: an action, an exit status and the text
 * to print. A table runs readCommandLine over accepted and refused argument lists, and two further
 * tests look closely at the version string and the help text. The arguments are passed without the
 * program's own name, so an empty list means a plain start.
 */
#include "service/command_line.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "service/version.h"

namespace encore {
namespace {

const std::string kUsage = "usage: encore [--help | --version]\n";

TEST(CommandLineTest, OnlyNoArgumentOrOneKnownOptionIsAccepted) {
  const std::string version = std::string("encore ") + kEncoreVersion + "\n";
  const struct {
    std::vector<std::string_view> arguments;
    CommandLineAction action;
    int exitStatus;
    std::string text;  // for --help, only its start
  } kCases[] = {
      {{}, CommandLineAction::Serve, 0, ""},
      {{"--version"}, CommandLineAction::Print, 0, version},
      {{"--help"}, CommandLineAction::Print, 0, std::string("encore ") + kEncoreVersion + ": "},
      {{"--version", "--help"}, CommandLineAction::Refuse, 2, kUsage},  // one option at a time
      {{"--help", "extra"}, CommandLineAction::Refuse, 2, kUsage},
      {{"-h"}, CommandLineAction::Refuse, 2, kUsage},
      {{"-v"}, CommandLineAction::Refuse, 2, kUsage},
      {{"--version="}, CommandLineAction::Refuse, 2, kUsage},
      {{"--VERSION"}, CommandLineAction::Refuse, 2, kUsage},
      {{"--"}, CommandLineAction::Refuse, 2, kUsage},
      {{""}, CommandLineAction::Refuse, 2, kUsage},      // an empty argument is still an argument
      {{"8080"}, CommandLineAction::Refuse, 2, kUsage},  // the port comes from PORT
  };
  for (const auto& c : kCases) {
    // The first argument exists only when the list is not empty, so the case without arguments
    // needs a label of its own.
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : std::string(c.arguments[0]));
    const CommandLineOutcome outcome = readCommandLine(c.arguments);
    EXPECT_EQ(outcome.Action, c.action);
    if (c.action == CommandLineAction::Serve) {
      EXPECT_EQ(outcome.Text, "");  // serving prints nothing of its own
      continue;
    }
    EXPECT_EQ(outcome.ExitStatus, c.exitStatus);
    // Only as many characters as the case gives are compared, which lets --help state just its
    // opening.
    EXPECT_EQ(outcome.Text.substr(0, c.text.size()), c.text);
  }
}

TEST(CommandLineTest, VersionIsTheProjectsDottedVersion) {
  // regex_match must match the whole string: 1.2.3 passes, while 1.2 and 1.2.3-rc1 do not.
  EXPECT_TRUE(std::regex_match(kEncoreVersion, std::regex(R"(\d+\.\d+\.\d+)"))) << kEncoreVersion;
}

TEST(CommandLineTest, HelpNamesTheUsageEveryVariableAndTheAudio) {
  const std::string help = readCommandLine(std::vector<std::string_view>{"--help"}).Text;
  for (const char* part :
       {"usage: encore [--help | --version]\n", "PORT", "TERM", "TRUSTED_PROXY_NETWORKS", "ENCORE_MIME_GLOBS",
        "ENCORE_MIME_TYPES", "ENCORE_HEAD_TIMEOUT_SECONDS", "ENCORE_IDLE_TIMEOUT_SECONDS", "ENCORE_DRAIN_SECONDS",
        "ENCORE_IO_URING", "ENCORE_LOOPS", "ENCORE_ACCESS_LOG", "ENCORE_ADMIN_ADDRESS", "ENCORE_BODY_TIMEOUT_SECONDS",
        "ENCORE_SEND_TIMEOUT_SECONDS", "ENCORE_ALLOWED_ORIGINS", "assets/music", "assets/flag.mp3"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(help.back(), '\n');
  // A usage text fits a terminal: no line wider than 80 columns.
  size_t start = 0;
  // start is the first character of a line and end its newline, so the width leaves the newline
  // out: with newlines at 10 and 91, the second line is 91 - 11 = 80 bytes wide and just passes.
  for (size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
  }
}

}  // namespace
}  // namespace encore
