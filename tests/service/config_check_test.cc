// encore --check as a function: what it prints for a usable configuration,
// every problem of one that is not, and assets that cannot answer uploads.
#include "service/config_check.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "service/version.h"
#include "support/temp_dir.h"

namespace encore {
namespace {

struct Check {
  std::map<std::string, std::string> Values;
  std::vector<std::string> Entries;  // the environment, NAME=value

  CheckOutcome run(const std::string& base) {
    std::vector<std::string_view> environment(Entries.begin(), Entries.end());
    CheckInputs inputs;
    inputs.Lookup = [this](const char* name) -> const char* {
      auto found = Values.find(name);
      return found == Values.end() ? nullptr : found->second.c_str();
    };
    inputs.Environment = environment;
    inputs.BaseDirectory = base;
    inputs.WorkingDirectory = "/srv/encore";
    inputs.IoRingAvailable = [] { return true; };
    inputs.AutomaticLoops = [] { return 6u; };
    return checkConfiguration(inputs);
  }
};

const std::string kHead = std::string("encore ") + kEncoreVersion + " (revision " + kEncoreRevision + ")";

TEST(ConfigCheckTest, AUsableConfigurationSaysWhatWouldBeServed) {
  testing_support::TempDir dir;
  dir.writeFile("assets/music/a.mp3", "ID3");
  dir.writeFile("assets/flag.mp3", "ID3");
  Check check{{{"PORT", "9000"}, {"ENCORE_ADMIN_ADDRESS", ":9090"}}, {"PORT=9000", "ENCORE_LOOPZ=2"}};
  const CheckOutcome outcome = check.run(dir.path());
  EXPECT_EQ(outcome.ExitStatus, 0);
  EXPECT_EQ(outcome.Output,
            "would start: " + kHead +
                " listening on :9000 (every local address); tls: off; event loops: 6; io: io_uring; assets/music: 1 "
                "track; assets/flag.mp3: readable; admin: :9090\n"
                "settings: PORT=9000 ENCORE_ADMIN_ADDRESS=:9090\n"
                "encore --check: the settings are usable and the assets answer every upload\n");
  // A name that is no setting is a warning, not a failure.
  EXPECT_EQ(outcome.Errors, std::string("encore --check: warning: ENCORE_LOOPZ is not a setting of encore ") +
                                kEncoreVersion + " and is ignored: did you mean ENCORE_LOOPS?\n");
}

TEST(ConfigCheckTest, EverySettingThatCannotBeUsedIsListedAndNothingWouldStart) {
  testing_support::TempDir dir;
  // PORT last, in the listener's words: a start meets it only as it listens,
  // after the others have failed it.
  Check check{{{"PORT", "not-a-port"}, {"ENCORE_LOOPS", "0"}, {"ENCORE_ACCESS_LOG", "xml"}}, {}};
  const CheckOutcome outcome = check.run(dir.path());
  EXPECT_EQ(outcome.ExitStatus, 1);
  EXPECT_EQ(outcome.Output, "");
  EXPECT_EQ(outcome.Errors,
            "encore --check: invalid ENCORE_ACCESS_LOG \"xml\": want text or json\n"
            "encore --check: invalid ENCORE_LOOPS \"0\": want a whole number from 1 to 1024\n"
            "encore --check: listen tcp :not-a-port: unknown port\n"
            "encore --check: 3 settings cannot be used: encore would not start\n");
}

TEST(ConfigCheckTest, AssetsThatCannotAnswerEveryUploadFailTheCheck) {
  testing_support::TempDir dir;
  dir.writeFile("assets/flag.mp3", "ID3");
  Check check{{{"PORT", "0"}, {"ENCORE_IO_URING", "off"}, {"ENCORE_LOOPS", "1"}}, {}};
  const CheckOutcome outcome = check.run(dir.path());
  EXPECT_EQ(outcome.ExitStatus, 1);
  EXPECT_EQ(outcome.Output, "would start: " + kHead +
                                " listening on :0 (every local address, a port the kernel picks); tls: off; event "
                                "loops: 1; io: plain system calls (ENCORE_IO_URING=off); assets/music: no track; "
                                "assets/flag.mp3: readable\n"
                                "settings: PORT=0 ENCORE_IO_URING=off ENCORE_LOOPS=1\n");
  EXPECT_EQ(outcome.Errors,
            "encore --check: warning: no track (*.mp3) in assets/music (working directory /srv/encore): uploads get "
            "404 {\"error\":\"No MP3 files found\"}\n"
            "encore --check: the settings are usable, but not every upload can be answered\n");
}

}  // namespace
}  // namespace encore
