// The command line. With no arguments encore serves; `--check` checks the
// settings and the assets without serving; `--help`/`-h` and
// `--version`/`-V` print a text and end; any other argument is refused. The
// decision is a pure function, so main only carries it out and a table test
// covers every case without starting a process.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace encore {

enum class CommandLineAction { Serve, Check, Print, Refuse };

struct CommandLineOutcome {
  CommandLineAction Action = CommandLineAction::Serve;
  // Print: the text for standard output. Refuse: what is wrong and the usage
  // line, for standard error. Serve and Check: empty.
  std::string Text;
  // The process exit status for Print (0) and Refuse (2); unused otherwise.
  int ExitStatus = 0;
};

// Decides what to do from the arguments after the program name. At most one
// argument, and only a known option: anything else (a second argument, an
// unknown option, a word that is no option) is refused with status 2, the
// usual status for a usage error, naming the argument.
CommandLineOutcome readCommandLine(std::span<const std::string_view> arguments);

}  // namespace encore
