#include "server/pipeline/network_error.h"

#include <system_error>

namespace encore {
namespace {

std::string errnoText(int code) { return std::generic_category().message(code); }

}  // namespace

NetworkOperationError::NetworkOperationError(const std::string& operation, std::string systemCall, int code)
    : std::runtime_error(operation + ": " + systemCall + ": " + errnoText(code)),
      systemCall_(std::move(systemCall)),
      code_(code) {}

std::string NetworkOperationError::systemCallText() const { return systemCall_ + ": " + errnoText(code_); }

bool isBrokenConnection(const NetworkOperationError& error) {
  std::string text = error.systemCallText();
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text.find("broken pipe") != std::string::npos || text.find("connection reset by peer") != std::string::npos;
}

}  // namespace encore
