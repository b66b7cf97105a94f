// The command line. With no arguments encore serves; `--version` and
// `--help` print a text and end; any other argument is refused. The decision
// is a pure function, so main only carries it out and a table test covers
// every case without starting a process.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace encore {

enum class CommandLineAction { Serve, Print, Refuse };

struct CommandLineOutcome {
  CommandLineAction Action = CommandLineAction::Serve;
  // Print: the text for standard output. Refuse: one usage line for
  // standard error. Serve: empty, since serving adds no output of its own.
  std::string Text;
  // The process exit status for Print (0) and Refuse (2); unused for Serve.
  int ExitStatus = 0;
};

// Decides what to do from the arguments after the program name. Exactly one
// argument, `--version` or `--help`, prints; no argument serves; anything
// else (another argument, a second one, `-h`) is refused with status 2, the
// usual status for a usage error.
CommandLineOutcome readCommandLine(std::span<const std::string_view> arguments);

}  // namespace encore
