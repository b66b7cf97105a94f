// A parameterised suite run over both transports, each instance named by
// its transport ("Suite.Case/Clear", "Suite.Case/Tls"):
//
//   class RepliesTest : public testing::TestWithParam<Transport> { ... };
//   ENCORE_OVER_BOTH_TRANSPORTS(RepliesTest);
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/transport.h"

namespace encore::testing_support {

inline std::string transportParamName(const testing::TestParamInfo<Transport>& info) {
  return transportName(info.param);
}

}  // namespace encore::testing_support

#define ENCORE_OVER_BOTH_TRANSPORTS(Suite)                                                                     \
  INSTANTIATE_TEST_SUITE_P(                                                                                    \
      Transports, Suite,                                                                                       \
      testing::Values(::encore::testing_support::Transport::Clear, ::encore::testing_support::Transport::Tls), \
      ::encore::testing_support::transportParamName)
