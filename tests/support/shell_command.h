// For end-to-end tests that drive real clients (curl, openssl, nghttp,
// h2load) through the shell, and read the files they leave.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace encore::testing_support {

struct CommandRun {
  int Status = -1;
  std::string Output;
};

// Runs `command` through the shell; standard error is dropped.
inline CommandRun run(const std::string& command) {
  CommandRun result;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[8192];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.Output.append(buffer, n);
  const int raw = ::pclose(pipe);
  result.Status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

inline bool installed(const char* program) { return run(std::string("command -v ") + program).Status == 0; }

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// The repository, where the suite's tests find the demo assets.
inline std::filesystem::path sourceDir() {
  const char* dir = std::getenv("ENCORE_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

}  // namespace encore::testing_support
