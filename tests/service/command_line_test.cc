#include "service/command_line.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "service/settings.h"
#include "service/version.h"

namespace encore {
namespace {

const std::string kUsage = "usage: encore [--check | --help | --version]\n";

TEST(CommandLineTest, OnlyNoArgumentOrOneKnownOptionIsAccepted) {
  const std::string version = std::string("encore ") + kEncoreVersion + " (revision " + kEncoreRevision + ")\n";
  const std::string help = std::string("encore ") + kEncoreVersion + ": ";
  const struct {
    std::vector<std::string_view> arguments;
    CommandLineAction action;
    int exitStatus;
    std::string text;  // for --help, only its start
  } kCases[] = {
      {{}, CommandLineAction::Serve, 0, ""},
      {{"--check"}, CommandLineAction::Check, 0, ""},
      {{"--version"}, CommandLineAction::Print, 0, version},
      {{"-V"}, CommandLineAction::Print, 0, version},
      {{"--help"}, CommandLineAction::Print, 0, help},
      {{"-h"}, CommandLineAction::Print, 0, help},
      // One option at a time.
      {{"--version", "--help"}, CommandLineAction::Refuse, 2, "encore: one option at most, not 2 arguments\n" + kUsage},
      {{"--check", "extra"}, CommandLineAction::Refuse, 2, "encore: one option at most, not 2 arguments\n" + kUsage},
      {{"-v"}, CommandLineAction::Refuse, 2, "encore: unknown option \"-v\"\n" + kUsage},
      {{"--version="}, CommandLineAction::Refuse, 2, "encore: unknown option \"--version=\"\n" + kUsage},
      {{"--VERSION"}, CommandLineAction::Refuse, 2, "encore: unknown option \"--VERSION\"\n" + kUsage},
      {{"--"}, CommandLineAction::Refuse, 2, "encore: unknown option \"--\"\n" + kUsage},
      // An empty argument is still an argument, and the port comes from PORT.
      {{""},
       CommandLineAction::Refuse,
       2,
       "encore: unexpected argument \"\": encore takes no arguments, its settings come from the environment\n" +
           kUsage},
      {{"8080"},
       CommandLineAction::Refuse,
       2,
       "encore: unexpected argument \"8080\": encore takes no arguments, its settings come from the environment\n" +
           kUsage},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : std::string(c.arguments[0]));
    const CommandLineOutcome outcome = readCommandLine(c.arguments);
    EXPECT_EQ(outcome.Action, c.action);
    if (c.action == CommandLineAction::Serve || c.action == CommandLineAction::Check) {
      EXPECT_EQ(outcome.Text, "");  // serving and checking print nothing here
      continue;
    }
    EXPECT_EQ(outcome.ExitStatus, c.exitStatus);
    if (c.text == help) {
      EXPECT_EQ(outcome.Text.substr(0, c.text.size()), c.text);
    } else {
      EXPECT_EQ(outcome.Text, c.text);
    }
  }
}

TEST(CommandLineTest, VersionIsTheProjectsDottedVersion) {
  // regex_match must match the whole string: 1.2.3 passes, while 1.2 and 1.2.3-rc1 do not.
  EXPECT_TRUE(std::regex_match(kEncoreVersion, std::regex(R"(\d+\.\d+\.\d+)"))) << kEncoreVersion;
}

TEST(CommandLineTest, HelpNamesTheUsageTheOptionsEverySettingAndTheAudio) {
  const std::string help = readCommandLine(std::vector<std::string_view>{"--help"}).Text;
  for (const char* part : {"usage: encore [--check | --help | --version]\n", "  --check ", "  -h, --help ",
                           "  -V, --version\n", "SIGHUP", "assets/music", "assets/flag.mp3"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
  // Every setting at the start of a line of its own, its help beside it
  // (or, for a name too long for the column, on the lines below it).
  for (const SettingInfo& setting : knownSettings()) {
    const std::string line = "\n  " + std::string(setting.Name);
    EXPECT_TRUE(help.find(line + "  ") != std::string::npos || help.find(line + "\n      ") != std::string::npos)
        << setting.Name;
  }
  EXPECT_EQ(help.back(), '\n');
  // A usage text fits a terminal: no line wider than 80 columns.
  size_t start = 0;
  for (size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
  }
}

}  // namespace
}  // namespace encore
