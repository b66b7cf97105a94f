#include "server/listener/listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/server_process.h"

namespace encore {
namespace {

class NeverCalled : public RequestHandler {
 public:
  void serve(Request&, ResponseSink&) override { ADD_FAILURE(); }
};

TEST(ListenerTest, TemporaryAcceptFailuresAreRetried) {
  for (int error : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, ENETDOWN, EPROTO, ENOPROTOOPT, EHOSTDOWN, ENONET,
                    EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH}) {
    EXPECT_TRUE(isTemporaryAcceptError(error)) << error;
  }
  for (int error : {EBADF, EINVAL, ENOTSOCK, EFAULT}) EXPECT_FALSE(isTemporaryAcceptError(error)) << error;
}

TEST(ListenerTest, BacklogComesFromTheFileOr128) {
  testing_support::TempDir dir;
  dir.writeFile("somaxconn", "4096\n");
  dir.writeFile("garbage", "lots\n");
  EXPECT_EQ(readListenBacklog(dir.path() + "/somaxconn"), 4096);
  EXPECT_EQ(readListenBacklog(dir.path() + "/garbage"), 128);
  EXPECT_EQ(readListenBacklog(dir.path() + "/missing"), 128);
}

TEST(ListenerTest, ListenFailuresAreReturnedWithTheirReason) {
  // Hold a port on all addresses so that the listener cannot have it.
  int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  std::string port = std::to_string(ntohs(address.sin6_port));

  NeverCalled handler;
  auto served = listenAndServe(":" + port, handler);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Message, "listen tcp :" + port + ": bind: address already in use");
  ::close(holder);

  served = listenAndServe(":not-a-port", handler);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Message, "listen tcp :not-a-port: unknown port");
  served = listenAndServe(":70000", handler);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Message, "listen tcp :70000: invalid port 70000");
}

}  // namespace
}  // namespace encore
