#include "server/pipeline/request_context.h"

namespace encore {

void RequestContext::setChain(const Chain* chain) {
  chain_ = chain;
  cursor_ = -1;
}

void RequestContext::continueChain() {
  ++cursor_;
  while (chain_ != nullptr && cursor_ < static_cast<int64_t>(chain_->size())) {
    (*chain_)[static_cast<size_t>(cursor_)](*this);
    // With a wrapping entry and one more, the nested call leaves the cursor at 2; this step makes
    // it 3 and the outer loop ends.
    ++cursor_;
  }
}

void RequestContext::replyDone() {
  if (!replyDone_) return;
  const std::function<void()> action = std::move(replyDone_);
  replyDone_ = nullptr;
  action();
}

void RequestContext::abortChain() { cursor_ = kAbortedCursor; }

bool RequestContext::isAborted() const { return cursor_ >= kAbortedCursor; }

void RequestContext::abortWithStatus(int status) {
  reply_.setStatus(status);
  reply_.commitHeader();
  abortChain();
}

void RequestContext::setReplyHeader(std::string_view name, std::string_view value) {
  if (value.empty()) {
    reply_.headers().remove(name);
  } else {
    reply_.headers().set(name, std::string(value));
  }
}

const std::string& RequestContext::clientAddress(const std::vector<IpNetwork>& trustedProxyNetworks) {
  // Each stage has its own copy of the networks: the same list in another
  // place is the same answer.
  if (!clientAddress_ || (clientTrusted_ != &trustedProxyNetworks && *clientTrusted_ != trustedProxyNetworks)) {
    clientAddress_ = deriveClientAddress(request_, trustedProxyNetworks);
  }
  clientTrusted_ = &trustedProxyNetworks;
  return *clientAddress_;
}

}  // namespace encore
