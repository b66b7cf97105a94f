#include "server/http1/http_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <typeinfo>

#include "http1/memory_stream.h"
#include "server/http1/connection.h"
#include "support/function_handler.h"

namespace encore {
namespace {

using testing_support::FunctionHandler;
using testing_support::MemoryStream;

// A session of another protocol, such as a factory that wraps the HTTP
// sessions (to count them, say) would hand back if it passed its own
// wrappers on to the HTTP factory's recycle.
class ForeignSession final : public ProtocolSession {
 public:
  ForeignSession(ByteStream& stream, bool& freed) : input_(stream), output_(stream), freed_(freed) {}
  ~ForeignSession() override { freed_ = true; }
  InputBuffer& input() override { return input_; }
  OutputBuffer& output() override { return output_; }
  bool wantsInput() const override { return true; }
  void examineInput() override {}
  SessionState state() const override { return SessionState::Idle; }
  SessionOutcome serveBuffered(LoopContext&) override { return SessionOutcome::Closed; }
  void stopAfterCurrentRequest() override {}

 private:
  InputBuffer input_;
  OutputBuffer output_;
  bool& freed_;
};

TEST(HttpProtocolTest, KeepsItsOwnSessionsForReuseAndFreesAnyOther) {
  // The kept sessions are the loop's: a new loop starts with none.
  LoopContext loop;
  FunctionHandler handler([](Request&, ResponseSink& reply) { reply.writeHeader(204); });
  const std::shared_ptr<ProtocolFactory> protocol = httpProtocol(handler);
  MemoryStream stream("");

  bool freed = false;
  protocol->recycle(std::make_unique<ForeignSession>(stream, freed), loop);
  EXPECT_TRUE(freed);
  // One that another protocol left on the loop's shelf is not taken for ours.
  bool shelvedFreed = false;
  loop.restingSessions().push_back(std::make_unique<ForeignSession>(stream, shelvedFreed));
  std::unique_ptr<ProtocolSession> opened = protocol->open(stream, loop);
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(shelvedFreed);
  ProtocolSession& session = *opened;
  EXPECT_EQ(typeid(session), typeid(HttpConnection)) << "a foreign session was reopened as an HTTP one";

  protocol->recycle(std::move(opened), loop);
  std::unique_ptr<ProtocolSession> again = protocol->open(stream, loop);
  EXPECT_EQ(again.get(), &session);  // its own session comes back, and serves
  again->input().append("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  again->examineInput();
  ASSERT_EQ(again->state(), SessionState::Ready);
  EXPECT_EQ(again->serveBuffered(loop), SessionOutcome::NeedInput);
  EXPECT_EQ(again->output().pending().substr(0, 25), "HTTP/1.1 204 No Content\r\n");
}

}  // namespace
}  // namespace encore
