// What the loops of one listening socket share, before any loop runs.
#include "server/runtime/serving_loop.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "support/open_descriptors.h"

namespace encore {
namespace {

TEST(ServingSharedTest, AFailedCreationClosesWhatItOpened) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs every descriptor of the test process, which a sanitizer runtime also uses";
#endif
  // Room for a few loops' descriptors (an eventfd and a pipe each), not for
  // sixty-four: creation fails partway.
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  const size_t before = testing_support::openDescriptorCount();
  rlimit tight = original;
  tight.rlim_cur = static_cast<rlim_t>(before + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto created = ServingShared::create(-1, "accept: ", nullptr, ConnectionLimits{}, 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().Message.find("too many open files"), std::string::npos) << created.error().Message;
  EXPECT_EQ(testing_support::openDescriptorCount(), before);
}

}  // namespace
}  // namespace encore
