#include "service/settings.h"

#include <algorithm>
#include <array>

#include "common/ascii.h"
#include "media_type/media_type_registry.h"
#include "metrics/track_selector.h"
#include "server/runtime/cpu_budget.h"
#include "server/runtime/head_budget.h"
#include "server/runtime/io_ring.h"
#include "server/runtime/loop_balance.h"
#include "service/front_end_policy.h"
#include "service/stop_signals.h"
#include "service/version.h"

extern char** environ;

namespace encore {
namespace {

constexpr std::array<SettingInfo, 25> kSettings = {{
    {"PORT", "port to listen on, a number or a service name (default 8080; 0 lets the kernel choose)"},
    {"TERM", "\"dumb\" turns off the access log's colours", true},
    {"TRUSTED_PROXY_NETWORKS",
     "comma-separated networks (10.0.0.0/8,fd00::/8) whose X-Forwarded-For/X-Real-IP are believed (default none)"},
    {"ENCORE_ACCESS_LOG",
     "access-log format: \"text\", two lines per request (default), or \"json\", one JSON object per request"},
    {"ENCORE_ALLOWED_ORIGINS",
     "comma-separated browser origins that may call across origins (http://localhost:5173); replaces "
     "http://localhost:3000 and http://frontend:3000"},
    {"ENCORE_CORS_MAX_AGE_SECONDS",
     "seconds (1-86400) a browser may keep a preflight's answer, sparing uploads their OPTIONS request "
     "(default: none announced)"},
    {"ENCORE_MIME_GLOBS", "colon-separated globs2 files to read instead of the host's (empty: none)"},
    {"ENCORE_MIME_TYPES", "colon-separated mime.types files to read instead of the host's (empty: none)"},
    {"ENCORE_MUSIC_WATCH",
     "\"on\": keep the listing of assets/music between uploads and read it again only when inotify says it may "
     "have changed; refused on network and FUSE file systems (default \"off\": listed afresh at every upload)"},
    {"ENCORE_HEAD_TIMEOUT_SECONDS", "time to send a whole request head (no limit)"},
    {"ENCORE_IDLE_TIMEOUT_SECONDS", "time a connection may wait for its next request (no limit)"},
    {"ENCORE_BODY_TIMEOUT_SECONDS", "longest wait for the next bytes of a request body (no limit)"},
    {"ENCORE_SEND_TIMEOUT_SECONDS", "longest wait for a client to take more of a reply (no limit)"},
    {"ENCORE_HEAD_BUDGET_MIB",
     "MiB that unfinished request heads may hold in all; over it, the connections holding the most close first "
     "(default 64; 0: no budget)"},
    {"ENCORE_TLS_CERT_FILE",
     "PEM file of the certificate, then its chain: with ENCORE_TLS_KEY_FILE, the port speaks TLS only (default: "
     "clear text)"},
    {"ENCORE_TLS_KEY_FILE", "PEM file of the certificate's private key (ECDSA or RSA)"},
    {"ENCORE_TLS_HANDSHAKE_TIMEOUT_SECONDS", "time a TLS client has to finish its handshake (default 10)"},
    {"ENCORE_TLS_TICKETS",
     "\"off\": no TLS session tickets, for replicas behind a balancer without sticky sessions (default \"on\")"},
    {"ENCORE_H2C",
     "\"on\": a clear-text connection that begins with the HTTP/2 client preface is served as HTTP/2 (prior "
     "knowledge, as proxies speak it); no effect over TLS (default \"off\": every connection is HTTP/1)"},
    {"ENCORE_DRAIN_SECONDS",
     "on SIGTERM or SIGINT, seconds (1-3600) that requests in flight get to finish (none: end at once); a second "
     "signal ends it at once"},
    {"ENCORE_IO_URING", "\"off\": plain system calls, even where the kernel offers io_uring (default \"on\")"},
    {"ENCORE_LOOP_BALANCE",
     "\"off\": a connection stays on the loop that took it (default \"on\": resting connections move between "
     "loops as the load moves)"},
    {"ENCORE_POLL_MICROSECONDS",
     "0-1000: how long an event loop whose events come close together polls before it sleeps (default 0: it "
     "sleeps at once)"},
    {"ENCORE_LOOPS",
     "event loops (threads serving connections), 1-1024 (default: one per CPU the process can use, its affinity "
     "cut to its cgroup CPU quota)"},
    {"ENCORE_ADMIN_ADDRESS",
     "where the operators' listener serves GET /metrics and GET /ready: 127.0.0.1:9090, [::1]:9090 or :9090 "
     "(default: none)"},
}};

Result<bool> readH2c(const EnvironmentLookup& lookup) {
  const char* value = lookup("ENCORE_H2C");
  if (value == nullptr || *value == '\0' || std::string_view(value) == "off") return false;
  if (std::string_view(value) == "on") return true;
  return fail(std::string("invalid ENCORE_H2C \"") + value + "\": want on or off");
}

Result<std::optional<AdminAddress>> readAdminAddress(const char* value) {
  if (value == nullptr || *value == '\0') return std::optional<AdminAddress>();
  auto address = parseAdminAddress(value);
  if (!address) return fail("invalid ENCORE_ADMIN_ADDRESS \"" + std::string(value) + "\": " + address.error().Message);
  return std::optional<AdminAddress>(std::move(*address));
}

Result<std::vector<IpNetwork>> readTrustedProxyNetworks(const char* value) {
  if (value == nullptr) return std::vector<IpNetwork>{};
  auto networks = parseIpNetworkList(value);
  if (!networks) return fail("invalid TRUSTED_PROXY_NETWORKS " + networks.error().Message);
  return networks;
}

// The distance between two names: insertions, deletions, substitutions and
// swaps of neighbours each count one, as a slip of the fingers does.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

constexpr std::string_view kPrefix = "ENCORE_";

// The known setting `name` was most likely meant to be, if one is close:
// within a few slips of it, or the same name cut short or run on
// (ENCORE_DRAIN for ENCORE_DRAIN_SECONDS).
std::optional<std::string_view> nearestSetting(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = toAsciiUpper(c);
  std::optional<std::string_view> nearest;
  size_t best = 0;
  for (const SettingInfo& setting : kSettings) {
    const std::string_view known = setting.Name;
    if (!known.starts_with(kPrefix)) continue;
    const size_t distance = editDistance(upper, known);
    const size_t allowed = std::max<size_t>(2, (known.size() - kPrefix.size()) / 3);
    const bool cutOrRunOn = upper.size() > kPrefix.size() + 2 && (known.starts_with(upper) || upper.starts_with(known));
    if ((distance <= allowed || cutOrRunOn) && (!nearest || distance < best)) {
      nearest = known;
      best = distance;
    }
  }
  return nearest;
}

}  // namespace

std::span<const SettingInfo> knownSettings() { return kSettings; }

std::string listenAddressOf(const char* port) {
  return std::string(":") + (port != nullptr && *port != '\0' ? port : "8080");
}

SettingsReading readServiceSettings(const EnvironmentLookup& lookup) {
  SettingsReading reading;
  ServiceSettings& settings = reading.Settings;
  // Each setting on its own, so that a check lists every one that is wrong.
  auto take = [&](auto result, auto& into) {
    if (result) {
      into = std::move(*result);
    } else {
      reading.Problems.push_back(result.error());
    }
  };
  // PORT is only read here: the listener checks it as it listens, and a
  // check asks the listener's own parser (parseListenAddress).
  settings.ListenAddress = listenAddressOf(lookup("PORT"));
  take(readTrustedProxyNetworks(lookup("TRUSTED_PROXY_NETWORKS")), settings.TrustedProxyNetworks);
  take(readAccessLogFormat(lookup), settings.AccessLog);
  int64_t maxAge = 0;
  take(readPreflightMaxAge(lookup("ENCORE_CORS_MAX_AGE_SECONDS")), maxAge);
  take(frontEndPolicy(lookup("ENCORE_ALLOWED_ORIGINS"), maxAge), settings.CrossOrigin);
  if (auto checked = checkMediaTypeSettings(lookup); !checked) reading.Problems.push_back(checked.error());
  take(readMusicWatch(lookup), settings.MusicWatch);
  if (settings.MusicWatch) {
    // Watched here, once, as each loop will: a check finds what a start would.
    if (auto watchable = checkMusicWatch(""); !watchable) reading.Problems.push_back(watchable.error());
  }
  take(readTimeLimit(lookup, "ENCORE_HEAD_TIMEOUT_SECONDS"), settings.Limits.HeadTimeout);
  take(readTimeLimit(lookup, "ENCORE_IDLE_TIMEOUT_SECONDS"), settings.Limits.IdleTimeout);
  take(readTimeLimit(lookup, "ENCORE_BODY_TIMEOUT_SECONDS"), settings.Limits.BodyTimeout);
  take(readTimeLimit(lookup, "ENCORE_SEND_TIMEOUT_SECONDS"), settings.Limits.SendTimeout);
  take(readDrainSeconds(lookup), settings.Drain);
  take(readUseIoRing(lookup), settings.UseIoRing);
  take(readLoopBalanceEnabled(lookup), settings.LoopBalance);
  take(readPollBeforeSleep(lookup), settings.PollBeforeSleep);
  take(readHeadBudget(lookup), settings.HeadBudget);
  take(readTlsSettings(lookup), settings.Tls);
  take(readH2c(lookup), settings.H2c);
  if (settings.H2c && settings.Tls.enabled()) {
    reading.Warnings.push_back("ENCORE_H2C=on has no effect while the port speaks TLS: its connections stay HTTP/1.1");
  }
  if (settings.Tls.enabled()) {
    // Loaded here, as the start uses it, so that a check finds what a start
    // would: a file it cannot read, a key that is not the certificate's.
    TlsContextOptions options;
    options.CertificateFile = settings.Tls.CertificateFile;
    options.KeyFile = settings.Tls.KeyFile;
    options.Tickets = settings.Tls.Tickets;
    if (auto loaded = TlsContext::load(std::move(options))) {
      if (auto warning = (*loaded)->certificateWarning()) reading.Warnings.push_back(*warning);
      settings.TlsPair = std::shared_ptr<TlsContext>(std::move(*loaded));
    } else {
      reading.Problems.push_back(loaded.error());
    }
  }
  take(readLoopCount(lookup), settings.Loops);
  take(readAdminAddress(lookup("ENCORE_ADMIN_ADDRESS")), settings.Admin);
  return reading;
}

std::vector<std::string> unknownSettingWarnings(std::span<const std::string_view> environment) {
  std::vector<std::string> warnings;
  for (const std::string_view entry : environment) {
    const std::string_view name = entry.substr(0, entry.find('='));
    // Any case: encore_loops is as likely a slip as ENCORE_LOOP.
    if (!equalsIgnoringAsciiCase(name.substr(0, kPrefix.size()), kPrefix)) continue;
    const bool known = std::any_of(kSettings.begin(), kSettings.end(),
                                   [&](const SettingInfo& setting) { return setting.Name == name; });
    if (known) continue;
    std::string warning =
        "warning: " + std::string(name) + " is not a setting of encore " + kEncoreVersion + " and is ignored";
    if (const auto nearest = nearestSetting(name)) {
      warning += ": did you mean " + std::string(*nearest) + "?";
    } else {
      warning += " (encore --help lists the settings)";
    }
    warnings.push_back(std::move(warning));
  }
  // By name, whatever order the environment happens to hold them in.
  std::sort(warnings.begin(), warnings.end());
  return warnings;
}

std::vector<std::string_view> processEnvironment() {
  std::vector<std::string_view> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace encore
