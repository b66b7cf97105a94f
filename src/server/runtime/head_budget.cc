#include "server/runtime/head_budget.h"

#include <charconv>
#include <string>
#include <string_view>

namespace encore {

Result<uint64_t> readHeadBudget(const std::function<const char*(const char*)>& lookup) {
  const char* value = lookup("ENCORE_HEAD_BUDGET_MIB");
  if (value == nullptr || *value == '\0') return kDefaultHeadBudgetMib << 20;
  const std::string_view text(value);
  uint64_t mib = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mib);
  if (error != std::errc() || end != text.data() + text.size() || mib > (uint64_t{1} << 20)) {
    return fail(std::string("invalid ENCORE_HEAD_BUDGET_MIB \"") + value +
                "\": want a whole number of MiB from 0 (no budget) to 1048576");
  }
  return mib << 20;
}

}  // namespace encore
