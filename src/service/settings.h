// The service's settings: every environment variable encore reads, in one
// table, and the one reader that turns them into the values the service
// runs with. `encore --help` lists the table, and `encore --check` runs the
// same reader as a start does and warns of ENCORE_* names that are not in
// the table, so a setting added here is listed, checked and known
// everywhere at once. A unit test holds the reader to the table: every name
// it reads is listed, and every listed name is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin_listener.h"
#include "common/result.h"
#include "server/pipeline/access_log_stage.h"
#include "server/pipeline/client_address.h"
#include "server/pipeline/cross_origin.h"
#include "server/runtime/connection_lifetime.h"
#include "server/runtime/event_loop.h"
#include "server/runtime/head_budget.h"
#include "server/tls/tls_engine.h"
#include "server/tls/tls_settings.h"

namespace encore {

// getenv's shape: the value of a variable, or null when it is unset.
using EnvironmentLookup = std::function<const char*(const char*)>;

struct SettingInfo {
  std::string_view Name;
  // One paragraph for `encore --help`, wrapped there; it names the default.
  std::string_view Help;
  // Read where its value is used rather than by readServiceSettings: TERM,
  // which the access-log stage tests when it is built.
  bool ReadElsewhere = false;
};

// Every setting, in the order `encore --help` lists them.
std::span<const SettingInfo> knownSettings();

// ":" + `port` (PORT's value), or ":8080" when it is unset or empty.
std::string listenAddressOf(const char* port);

// What the service runs with, every setting read and checked but PORT.
struct ServiceSettings {
  // ":" + PORT, unchecked: the listener refuses a bad one when it listens.
  std::string ListenAddress = ":8080";
  std::vector<IpNetwork> TrustedProxyNetworks;
  AccessLogFormat AccessLog = AccessLogFormat::Text;
  CrossOriginPolicy CrossOrigin;
  ConnectionLimits Limits;
  // ENCORE_MUSIC_WATCH=on: the upload route keeps the music listing per loop.
  bool MusicWatch = false;
  std::chrono::seconds Drain{0};
  bool UseIoRing = true;
  bool LoopBalance = true;
  // Clear-text HTTP/2 with prior knowledge beside HTTP/1 (ENCORE_H2C).
  bool H2c = false;
  LoopClock::duration PollBeforeSleep = LoopClock::duration::zero();
  uint64_t HeadBudget = kDefaultHeadBudgetMib << 20;  // bytes; 0: no budget
  unsigned Loops = 0;                                 // 0: one per usable CPU
  std::optional<AdminAddress> Admin;
  TlsSettings Tls;
  // With TLS on, the certificate and key as loaded: a file that cannot be
  // read or a key that is not the certificate's is a problem of the
  // reading, as a start would find it.
  std::shared_ptr<TlsContext> TlsPair;
};

struct SettingsReading {
  ServiceSettings Settings;
  // One per setting that cannot be used, in the table's order, each naming
  // the setting, its value and the rule it breaks. A start fails on the
  // first; `encore --check` lists them all. PORT is never among them.
  std::vector<Error> Problems;
  // What may be wrong without stopping a start (a certificate outside its
  // validity), one line each.
  std::vector<std::string> Warnings;
};

// Reads and checks every setting of the table through `lookup`. An unset or
// empty value takes the setting's default.
SettingsReading readServiceSettings(const EnvironmentLookup& lookup);

// One warning, in the order of their names, for each `environment` entry
// ("NAME=value") whose name starts with "ENCORE_" but is no setting: a
// misspelt setting would otherwise be ignored without a word. Each names
// the nearest known setting when one is close ("ENCORE_LOOP is not a
// setting of encore: did you mean ENCORE_LOOPS?").
// Never a failure: an older binary must start under a newer configuration.
std::vector<std::string> unknownSettingWarnings(std::span<const std::string_view> environment);

// The process's environment as "NAME=value" entries.
std::vector<std::string_view> processEnvironment();

}  // namespace encore
