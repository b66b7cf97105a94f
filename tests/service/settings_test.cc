// The settings table and its reader: the one list of names, held to what the
// reader reads, every problem reported at once, and the warnings for names
// that are no setting.
#include "service/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "service/version.h"

namespace encore {
namespace {

// A lookup over `values` that records every name it is asked for.
struct FakeEnvironment {
  std::map<std::string, std::string> Values;
  std::set<std::string> Asked;
  EnvironmentLookup lookup() {
    return [this](const char* name) -> const char* {
      Asked.insert(name);
      auto found = Values.find(name);
      return found == Values.end() ? nullptr : found->second.c_str();
    };
  }
};

TEST(SettingsTest, TheReaderReadsEveryNameOfTheTableAndNoOther) {
  FakeEnvironment environment;
  const SettingsReading reading = readServiceSettings(environment.lookup());
  EXPECT_TRUE(reading.Problems.empty());
  std::set<std::string> listed;
  for (const SettingInfo& setting : knownSettings()) {
    EXPECT_TRUE(listed.insert(std::string(setting.Name)).second) << setting.Name << " is listed twice";
    if (setting.ReadElsewhere) listed.erase(std::string(setting.Name));
  }
  EXPECT_EQ(environment.Asked, listed);
}

TEST(SettingsTest, UnsetMeansTheDefaultsAndSetValuesAreTaken) {
  FakeEnvironment unset;
  const ServiceSettings defaults = readServiceSettings(unset.lookup()).Settings;
  EXPECT_EQ(defaults.ListenAddress, ":8080");
  EXPECT_EQ(defaults.CrossOrigin.PreflightMaxAge, 0);  // no Access-Control-Max-Age unless asked for
  EXPECT_EQ(defaults.CrossOrigin.AllowedOrigins,
            (std::vector<std::string>{"http://localhost:3000", "http://frontend:3000"}));
  EXPECT_FALSE(defaults.Admin);
  EXPECT_EQ(defaults.Loops, 0u);

  FakeEnvironment set;
  set.Values = {{"PORT", "http"},
                {"ENCORE_CORS_MAX_AGE_SECONDS", "600"},
                {"ENCORE_ADMIN_ADDRESS", "[::1]:9090"},
                {"ENCORE_IDLE_TIMEOUT_SECONDS", "2.5"},
                {"ENCORE_LOOPS", "3"}};
  const SettingsReading reading = readServiceSettings(set.lookup());
  ASSERT_TRUE(reading.Problems.empty()) << reading.Problems.front().Message;
  EXPECT_EQ(reading.Settings.ListenAddress, ":http");  // the listener resolves the service name
  EXPECT_EQ(reading.Settings.CrossOrigin.PreflightMaxAge, 600);
  ASSERT_TRUE(reading.Settings.Admin);
  EXPECT_EQ(reading.Settings.Admin->Host, "::1");
  EXPECT_EQ(reading.Settings.Limits.IdleTimeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(reading.Settings.Loops, 3u);
}

TEST(SettingsTest, EverySettingThatCannotBeUsedIsAProblemOfItsOwn) {
  FakeEnvironment environment;
  // PORT is the listener's to refuse, as it listens: never a problem here.
  environment.Values = {{"PORT", "8080x"},
                        {"ENCORE_CORS_MAX_AGE_SECONDS", "86401"},
                        {"ENCORE_MIME_TYPES", "/nonexistent/mime.types"},
                        {"ENCORE_HEAD_TIMEOUT_SECONDS", "1.2345"},
                        {"ENCORE_SEND_TIMEOUT_SECONDS", "-1"},
                        {"ENCORE_LOOPS", "2"},
                        {"ENCORE_ADMIN_ADDRESS", "localhost"}};
  const SettingsReading reading = readServiceSettings(environment.lookup());
  std::vector<std::string> messages;
  for (const Error& problem : reading.Problems) messages.push_back(problem.Message);
  const std::string timeRule = "want seconds above 0 and at most 86400, with at most three decimals (30, 2.5)";
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "invalid ENCORE_CORS_MAX_AGE_SECONDS \"86401\": want whole seconds from 1 to 86400",
                "invalid ENCORE_MIME_TYPES \"/nonexistent/mime.types\": cannot read /nonexistent/mime.types: No such "
                "file or directory",
                "invalid ENCORE_HEAD_TIMEOUT_SECONDS \"1.2345\": " + timeRule,
                "invalid ENCORE_SEND_TIMEOUT_SECONDS \"-1\": " + timeRule,
                "invalid ENCORE_ADMIN_ADDRESS \"localhost\": want host:port or :port, such as 127.0.0.1:9090 or :9090",
            }));
  EXPECT_EQ(reading.Settings.Loops, 2u);  // the usable ones are still read
}

TEST(SettingsTest, NamesThatAreNoSettingAreWarnedOfWithTheNearestOne) {
  const std::string ignored = std::string(" is not a setting of encore ") + kEncoreVersion + " and is ignored";
  const struct {
    std::string_view entry;
    std::string warning;  // empty: none
  } kCases[] = {
      {"ENCORE_LOOP=4", "warning: ENCORE_LOOP" + ignored + ": did you mean ENCORE_LOOPS?"},
      {"ENCORE_ACESS_LOG=json", "warning: ENCORE_ACESS_LOG" + ignored + ": did you mean ENCORE_ACCESS_LOG?"},
      {"ENCORE_IO_URIGN=off", "warning: ENCORE_IO_URIGN" + ignored + ": did you mean ENCORE_IO_URING?"},  // a swap
      {"ENCORE_DRAIN=20", "warning: ENCORE_DRAIN" + ignored + ": did you mean ENCORE_DRAIN_SECONDS?"},    // cut short
      {"encore_loops=4", "warning: encore_loops" + ignored + ": did you mean ENCORE_LOOPS?"},             // any case
      {"ENCORE_CORS_MAX_AGE=60",
       "warning: ENCORE_CORS_MAX_AGE" + ignored + ": did you mean ENCORE_CORS_MAX_AGE_SECONDS?"},
      {"ENCORE_TLS_CERTIFICATE=/etc/cert.pem",
       "warning: ENCORE_TLS_CERTIFICATE" + ignored + ": did you mean ENCORE_TLS_CERT_FILE?"},
      {"ENCORE_QUIC=on", "warning: ENCORE_QUIC" + ignored + " (encore --help lists the settings)"},  // none near
      {"ENCORE_LOOPS=4", ""},
      {"ENCORE_ALLOWED_ORIGINS=", ""},
      {"PORTS=8080", ""},  // not encore's
      {"ENCORE=1", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.entry);
    const std::vector<std::string_view> environment = {c.entry};
    const std::vector<std::string> warnings = unknownSettingWarnings(environment);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    }
  }
}

}  // namespace
}  // namespace encore
