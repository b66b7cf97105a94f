#include "server/http2/h2c_protocol.h"

#include <typeinfo>

#include "server/http2/http2_session.h"
#include "server/runtime/input_buffer.h"
#include "server/runtime/output_buffer.h"

namespace encore {
namespace {

// The first session of a connection until its first bytes tell the
// version: it holds what came, then hands it to the session of that
// version and passes every call on to it. The preface is 24 bytes, so the
// answer comes with the first read almost always; until then the
// connection is a head arriving, under the head's time limit.
// The version is told by the first bytes only: later sessions of the
// connection are HTTP/1's (H2cProtocol::open).
class PrefaceSniffer final : public ProtocolSession {
 public:
  PrefaceSniffer(ByteStream& stream, LoopContext& loop, ProtocolFactory& http1, RequestHandler& handler)
      : stream_(stream), loop_(loop), http1_(http1), handler_(handler), input_(stream), output_(stream) {}

  InputBuffer& input() override { return inner_ ? inner_->input() : input_; }
  OutputBuffer& output() override { return inner_ ? inner_->output() : output_; }
  bool wantsInput() const override { return inner_ ? inner_->wantsInput() : !input_.exhausted(); }
  void examineInput() override {
    if (!inner_) decide();
    if (inner_) inner_->examineInput();
  }
  SessionState state() const override {
    if (inner_) return inner_->state();
    if (input_.exhausted()) return SessionState::Ready;
    // Nothing came yet: the session may rest, and the connection's first
    // bytes still open a sniffer (ProtocolFactory::openFirst).
    return input_.buffered() == 0 && !stopping_ ? SessionState::Idle : SessionState::HeadArriving;
  }
  SessionOutcome serveBuffered(LoopContext& loop) override {
    if (!inner_) decide();
    // Undecided still: the input ended before the preface could be told.
    if (!inner_) inner_ = takeHttp1();
    return inner_->serveBuffered(loop);
  }
  void stopAfterCurrentRequest() override {
    if (inner_) inner_->stopAfterCurrentRequest();
    stopping_ = true;
  }

  // The HTTP/1 session it passes on to, given back for its factory to
  // keep; null for an HTTP/2 one, or none.
  std::unique_ptr<ProtocolSession> releaseHttp1() {
    if (!http1Inner_) return nullptr;
    http1Inner_ = false;
    return std::move(inner_);
  }

 private:
  void decide() {
    const std::string_view received = input_.view();
    const size_t compared = std::min(received.size(), kHttp2Preface.size());
    if (received.substr(0, compared) != kHttp2Preface.substr(0, compared)) {
      inner_ = takeHttp1();
    } else if (compared == kHttp2Preface.size()) {
      inner_ = openHttp2Session(stream_, handler_, received);
      input_.discard(received.size());
    }
  }
  std::unique_ptr<ProtocolSession> takeHttp1() {
    auto session = http1_.open(stream_, loop_);
    session->input().append(input_.view());
    input_.discard(input_.buffered());
    if (input_.exhausted()) session->input().noteEnd();
    if (stopping_) session->stopAfterCurrentRequest();
    http1Inner_ = true;
    return session;
  }

  ByteStream& stream_;
  LoopContext& loop_;
  ProtocolFactory& http1_;
  RequestHandler& handler_;
  InputBuffer input_;
  OutputBuffer output_;
  std::unique_ptr<ProtocolSession> inner_;
  bool http1Inner_ = false;
  bool stopping_ = false;
};

class H2cProtocol final : public ProtocolFactory {
 public:
  H2cProtocol(std::shared_ptr<ProtocolFactory> http1, RequestHandler& handler)
      : http1_(std::move(http1)), handler_(handler) {}
  // Later sessions of a connection are HTTP/1's: an HTTP/2 one never rests.
  std::unique_ptr<ProtocolSession> open(ByteStream& stream, LoopContext& loop) override {
    return http1_->open(stream, loop);
  }
  std::unique_ptr<ProtocolSession> openFirst(ByteStream& stream, LoopContext& loop) override {
    return std::make_unique<PrefaceSniffer>(stream, loop, *http1_, handler_);
  }
  void recycle(std::unique_ptr<ProtocolSession> resting, LoopContext& loop) override {
    if (resting == nullptr) return;
    const ProtocolSession& given = *resting;
    if (typeid(given) == typeid(PrefaceSniffer)) {
      resting = static_cast<PrefaceSniffer&>(*resting).releaseHttp1();
      if (resting == nullptr) return;
    }
    http1_->recycle(std::move(resting), loop);
  }

 private:
  std::shared_ptr<ProtocolFactory> http1_;
  RequestHandler& handler_;
};

}  // namespace

std::shared_ptr<ProtocolFactory> h2cProtocol(std::shared_ptr<ProtocolFactory> http1, RequestHandler& handler) {
  return std::make_shared<H2cProtocol>(std::move(http1), handler);
}

}  // namespace encore
