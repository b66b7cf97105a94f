// encore: the HTTP back end of the music player. With no arguments it
// serves: PORT names the port (default 8080) and the audio comes from
// ./assets. `--check` checks the settings and the assets; `--version` and
// `--help` print and end; service/command_line.h decides.
#include <cstdio>
#include <string_view>
#include <vector>

#include "service/command_line.h"
#include "service/config_check.h"
#include "service/service.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  const encore::CommandLineOutcome outcome = encore::readCommandLine(arguments);
  switch (outcome.Action) {
    case encore::CommandLineAction::Serve: return encore::runService();
    case encore::CommandLineAction::Check: return encore::runConfigurationCheck();
    case encore::CommandLineAction::Print:
      // A text that could not be written (a full disk, a closed pipe) is a
      // failure, not a success that printed nothing.
      std::fputs(outcome.Text.c_str(), stdout);
      return std::fflush(stdout) == 0 ? outcome.ExitStatus : 1;
    case encore::CommandLineAction::Refuse: std::fputs(outcome.Text.c_str(), stderr); return outcome.ExitStatus;
  }
  return 1;
}
