#include "service/command_line.h"

#include "service/settings.h"
#include "service/version.h"

namespace encore {
namespace {

constexpr std::string_view kUsageLine = "usage: encore [--check | --help | --version]\n";

// The width of the help text's name column, and of a whole line: the
// environment's names and their help are laid out from the settings table.
constexpr size_t kNameColumn = 31;
constexpr size_t kLineWidth = 79;

// What the service does, how it is configured and where its audio comes
// from; docs/operations.md has the whole story.
constexpr std::string_view kHelpBody = R"(
Serves GET /health and POST / over HTTP/1.1 on every local address. POST /
takes a metrics upload (at most 1 MiB) and answers with an MP3: a random
track from assets/music, or assets/flag.mp3 when the upload holds the
calibration sequence. Both are read from assets/ under the working directory.
Standard output carries the access log; standard error the application log.

Options:
  --check      check every setting and the assets, say what would be served,
               and exit (0 when all is usable) without listening
  -h, --help   print this text
  -V, --version
               print the version and the source revision

Environment:
@SETTINGS@

SIGTERM and SIGINT stop it (see ENCORE_DRAIN_SECONDS). There is no reload:
SIGHUP and SIGUSR1 end it too, so restart it to change a setting.

Exit status: 0 after a drain, --help, --version or a --check that found all
usable; 1 when the server cannot start or --check found a problem; 2 for a
bad argument. See encore(1).
)";

// "  NAME   help, wrapped..." for every setting of the table.
std::string settingsHelp() {
  std::string text;
  for (const SettingInfo& setting : knownSettings()) {
    std::string line = "  " + std::string(setting.Name);
    line.append(line.size() + 2 <= kNameColumn ? kNameColumn - line.size() : 2, ' ');
    if (line.size() > kNameColumn) {
      text += line.substr(0, line.size() - 2) + "\n";
      line.assign(kNameColumn, ' ');
    }
    std::string_view help = setting.Help;
    bool lineHasWords = false;
    while (!help.empty()) {
      const size_t space = help.find(' ');
      const std::string_view word = help.substr(0, space);
      help = space == std::string_view::npos ? std::string_view() : help.substr(space + 1);
      if (lineHasWords && line.size() + 1 + word.size() > kLineWidth) {
        text += line + "\n";
        line.assign(kNameColumn, ' ');
        lineHasWords = false;
      }
      if (lineHasWords) line += ' ';
      line += word;
      lineHasWords = true;
    }
    text += line + "\n";
  }
  return text;
}

CommandLineOutcome refuse(const std::string& problem) {
  return {CommandLineAction::Refuse, "encore: " + problem + "\n" + std::string(kUsageLine), 2};
}

}  // namespace

CommandLineOutcome readCommandLine(std::span<const std::string_view> arguments) {
  if (arguments.empty()) return {};
  if (arguments.size() > 1) {
    return refuse("one option at most, not " + std::to_string(arguments.size()) + " arguments");
  }
  const std::string_view argument = arguments[0];
  if (argument == "--version" || argument == "-V") {
    return {CommandLineAction::Print, std::string("encore ") + kEncoreVersion + " (revision " + kEncoreRevision + ")\n",
            0};
  }
  if (argument == "--help" || argument == "-h") {
    std::string body(kHelpBody);
    const std::string marker = "@SETTINGS@\n";
    body.replace(body.find(marker), marker.size(), settingsHelp());
    std::string text = std::string("encore ") + kEncoreVersion + ": the HTTP back end of the music player.\n\n";
    text.append(kUsageLine).append(body);
    return {CommandLineAction::Print, std::move(text), 0};
  }
  if (argument == "--check") return {CommandLineAction::Check, "", 0};
  if (argument.starts_with('-') && argument.size() > 1) {
    return refuse("unknown option \"" + std::string(argument) + "\"");
  }
  return refuse("unexpected argument \"" + std::string(argument) +
                "\": encore takes no arguments, its settings come from the environment");
}

}  // namespace encore
