#include "service/config_check.h"

#include <cstdio>
#include <cstdlib>

#include "server/runtime/cpu_budget.h"
#include "server/runtime/io_ring.h"
#include "server/runtime/listener.h"
#include "service/start_report.h"
#include "service/version.h"

namespace encore {
namespace {

constexpr std::string_view kCheck = "encore --check: ";

// "PORT=0 ENCORE_LOOPS=2": the settings that are set, in the table's order.
std::string setSettings(const EnvironmentLookup& lookup) {
  std::string listed;
  for (const SettingInfo& setting : knownSettings()) {
    const char* value = lookup(std::string(setting.Name).c_str());
    if (value == nullptr) continue;
    listed += listed.empty() ? "" : " ";
    listed += std::string(setting.Name) + "=" + value;
  }
  return listed.empty() ? "none set" : listed;
}

}  // namespace

CheckOutcome checkConfiguration(const CheckInputs& inputs) {
  CheckOutcome outcome;
  SettingsReading reading = readServiceSettings(inputs.Lookup);
  // The start meets PORT last, as it listens: its problem comes last, in the
  // listener's own words, so that the first problem listed is the one a
  // start would fail with.
  const auto port = parseListenAddress(reading.Settings.ListenAddress);
  if (!port) reading.Problems.push_back(port.error());
  for (const Error& problem : reading.Problems) outcome.Errors += std::string(kCheck) + problem.Message + "\n";
  for (const std::string& warning : unknownSettingWarnings(inputs.Environment)) {
    outcome.Errors += std::string(kCheck) + warning + "\n";
  }
  for (const std::string& warning : reading.Warnings)
    outcome.Errors += std::string(kCheck) + "warning: " + warning + "\n";
  if (!reading.Problems.empty()) {
    const size_t count = reading.Problems.size();
    outcome.Errors += std::string(kCheck) + std::to_string(count) + (count == 1 ? " setting" : " settings") +
                      " cannot be used: encore would not start\n";
    outcome.ExitStatus = 1;
    return outcome;
  }

  const ServiceSettings& settings = reading.Settings;
  StartFacts facts;
  facts.Version = kEncoreVersion;
  facts.Revision = kEncoreRevision;
  facts.Port = *port;
  facts.Tls = settings.Tls.enabled();
  facts.Loops = settings.Loops != 0 ? settings.Loops : inputs.AutomaticLoops();
  facts.Io = !settings.UseIoRing        ? IoMode::PlainBySetting
             : inputs.IoRingAvailable() ? IoMode::Ring
                                        : IoMode::PlainNoRing;
  if (settings.Admin) {
    const std::string& host = settings.Admin->Host;
    facts.AdminAddress =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(settings.Admin->Port);
  }
  facts.Assets = probeAssets(inputs.BaseDirectory);
  facts.WorkingDirectory = inputs.WorkingDirectory;
  // What a start would serve, without listening: PORT=0 is the kernel's
  // choice at the start, so it shows as 0 here.
  outcome.Output += "would start: " + formatStartLine(facts) + "\n";
  outcome.Output += "settings: " + setSettings(inputs.Lookup) + "\n";
  for (const std::string& warning : assetWarnings(facts.Assets, facts.WorkingDirectory)) {
    outcome.Errors += std::string(kCheck) + warning + "\n";
  }
  if (!facts.Assets.servesEveryUpload()) {
    outcome.Errors += std::string(kCheck) + "the settings are usable, but not every upload can be answered\n";
    outcome.ExitStatus = 1;
    return outcome;
  }
  outcome.Output += std::string(kCheck) + "the settings are usable and the assets answer every upload\n";
  return outcome;
}

int runConfigurationCheck() {
  const std::vector<std::string_view> environment = processEnvironment();
  CheckInputs inputs;
  inputs.Lookup = [](const char* name) { return std::getenv(name); };
  inputs.Environment = environment;
  inputs.WorkingDirectory = currentWorkingDirectory();
  inputs.IoRingAvailable = ioRingAvailable;
  inputs.AutomaticLoops = [] { return automaticLoopCount("/", affinityCpuCount()); };
  const CheckOutcome outcome = checkConfiguration(inputs);
  std::fputs(outcome.Errors.c_str(), stderr);
  std::fputs(outcome.Output.c_str(), stdout);
  // A report that could not be written is no report.
  if (std::fflush(stdout) != 0) return 1;
  return outcome.ExitStatus;
}

}  // namespace encore
