#include "service/command_line.h"

#include "service/version.h"

namespace encore {
namespace {

constexpr std::string_view kUsageLine = "usage: encore [--help | --version]\n";

// What the service does, how it is configured and where its audio comes
// from; docs/operations.md has the whole story.
constexpr std::string_view kHelpBody = R"(
Serves GET /health and POST / over HTTP/1.1 on every local address. POST /
takes a metrics upload (at most 1 MiB) and answers with an MP3: a random
track from assets/music, or assets/flag.mp3 when the upload holds the
calibration sequence. Both are read from assets/ under the working directory.
Standard output carries the access log; standard error the application log.

Environment:
  PORT                         port to listen on, a number or a service name
                               (default 8080)
  TERM                         "dumb" turns off the access log's colours
  TRUSTED_PROXY_NETWORKS       comma-separated networks (10.0.0.0/8,fd00::/8)
                               whose X-Forwarded-For/X-Real-IP are believed
  ENCORE_ACCESS_LOG            access-log format: "text", two lines per
                               request (default), or "json", one JSON object
                               per request
  ENCORE_ALLOWED_ORIGINS       comma-separated browser origins that may call
                               across origins (http://localhost:5173); replaces
                               http://localhost:3000 and http://frontend:3000
  ENCORE_MIME_GLOBS            colon-separated MIME database files to read
  ENCORE_MIME_TYPES            instead of the host's (empty: none)
  ENCORE_HEAD_TIMEOUT_SECONDS  time to send a whole request head (no limit)
  ENCORE_IDLE_TIMEOUT_SECONDS  time a connection may wait for its next
                               request (no limit)
  ENCORE_BODY_TIMEOUT_SECONDS  longest wait for the next bytes of a request
                               body (no limit)
  ENCORE_SEND_TIMEOUT_SECONDS  longest wait for a client to take more of a
                               reply (no limit)
  ENCORE_DRAIN_SECONDS         on SIGTERM or SIGINT, seconds (1-3600) that
                               requests in flight get to finish (none: end
                               at once); a second signal ends it at once
  ENCORE_IO_URING              "off": plain system calls, even where the
                               kernel offers io_uring (default "on")
  ENCORE_LOOP_BALANCE          "off": a connection stays on the loop that
                               took it (default "on": resting connections
                               move between loops as the load moves)
  ENCORE_POLL_MICROSECONDS     0-1000: how long an event loop whose events
                               come close together polls before it sleeps
                               (default 0: it sleeps at once)
  ENCORE_LOOPS                 event loops (threads serving connections),
                               1-1024 (default: one per CPU the process can
                               use, its affinity cut to its cgroup CPU quota)
  ENCORE_ADMIN_ADDRESS         where the operators' listener serves GET
                               /metrics and GET /ready: 127.0.0.1:9090,
                               [::1]:9090 or :9090 (default: none)

Exit status: 0 after a drain or --help/--version, 1 when the server cannot
start, 2 for a bad argument. See encore(1).
)";

}  // namespace

CommandLineOutcome readCommandLine(std::span<const std::string_view> arguments) {
  if (arguments.empty()) return {};
  if (arguments.size() == 1 && arguments[0] == "--version") {
    return {CommandLineAction::Print, std::string("encore ") + kEncoreVersion + "\n", 0};
  }
  if (arguments.size() == 1 && arguments[0] == "--help") {
    std::string text = std::string("encore ") + kEncoreVersion + ": the HTTP back end of the music player.\n\n";
    text.append(kUsageLine).append(kHelpBody);
    return {CommandLineAction::Print, std::move(text), 0};
  }
  return {CommandLineAction::Refuse, std::string(kUsageLine), 2};
}

}  // namespace encore
