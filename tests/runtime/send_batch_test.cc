// The replies of a round, sent together: through io_uring where the kernel
// has it and with plain sends otherwise. Both ways must report the same
// thing for each sender: everything taken, part of it (a full socket), or
// the error of a socket whose peer is gone. Files closed "later" are closed
// by the end of the round.
#include "server/runtime/send_batch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace encore {
namespace {

// One end of a socket pair with bytes to send; the test holds the other end.
class PairSender : public BatchedSender {
 public:
  explicit PairSender(std::string bytes) : bytes_(std::move(bytes)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) ADD_FAILURE();
    ours_.reset(fds[0]);
    theirs_.reset(fds[1]);
  }

  int sendFd() const override { return ours_.get(); }
  std::string_view unsent() const override { return bytes_; }
  void onSent(ssize_t result) override {
    results.push_back(result);
    if (result > 0) bytes_.erase(0, static_cast<size_t>(result));
  }

  std::string received() {
    std::string out;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(theirs_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return out;
      out.append(buffer, static_cast<size_t>(n));
    }
  }
  void closePeer() { theirs_.reset(); }
  void shrinkSendBuffer() {
    int size = 4096;
    ::setsockopt(ours_.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }

  std::vector<ssize_t> results;

 private:
  std::string bytes_;
  UniqueFd ours_;
  UniqueFd theirs_;
};

class SendBatchTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ring_ = std::make_unique<IoRing>(GetParam());
    if (GetParam() && !ring_->usesRing()) GTEST_SKIP() << "no io_uring on this kernel";
    batch_ = std::make_unique<SendBatch>(*ring_);
  }
  std::unique_ptr<IoRing> ring_;
  std::unique_ptr<SendBatch> batch_;
};

TEST_P(SendBatchTest, EveryQueuedSenderIsSentOnceAndHearsHowItWent) {
  PairSender first("HTTP/1.1 200 OK\r\n\r\none");
  PairSender second("two");
  PairSender dropped("never");
  batch_->queue(first);
  batch_->queue(second);
  batch_->queue(first);  // queued twice is queued once
  batch_->queue(dropped);
  batch_->drop(dropped);
  batch_->sendAll();

  EXPECT_EQ(first.received(), "HTTP/1.1 200 OK\r\n\r\none");
  EXPECT_EQ(first.results, std::vector<ssize_t>{22});
  EXPECT_EQ(second.received(), "two");
  EXPECT_EQ(dropped.received(), "");
  EXPECT_TRUE(dropped.results.empty());
  EXPECT_EQ(batch_->queued(), 0u);

  // A round with nothing queued sends nothing again.
  batch_->sendAll();
  EXPECT_EQ(first.results.size(), 1u);
}

TEST_P(SendBatchTest, AFullSocketTakesWhatFitsAndAGonePeerIsAnError) {
  PairSender full(std::string(1 << 20, 'x'));
  full.shrinkSendBuffer();
  PairSender gone("lost");
  gone.closePeer();
  batch_->queue(full);
  batch_->queue(gone);
  batch_->sendAll();

  ASSERT_EQ(full.results.size(), 1u);
  EXPECT_GT(full.results[0], 0);  // never waits for the rest
  EXPECT_LT(full.results[0], 1 << 20);
  EXPECT_EQ(gone.results, std::vector<ssize_t>{-EPIPE});  // and no SIGPIPE

  // Nothing fits while the peer reads nothing: EAGAIN, at once.
  batch_->queue(full);
  batch_->sendAll();
  EXPECT_EQ(full.results.back(), -EAGAIN);
  EXPECT_EQ(full.received().size(), static_cast<size_t>(full.results[0]));
}

TEST_P(SendBatchTest, MoreSendersThanTheRingHoldsAllGoOut) {
  std::vector<std::unique_ptr<PairSender>> senders;
  for (int i = 0; i < 600; ++i) senders.push_back(std::make_unique<PairSender>("reply " + std::to_string(i)));
  for (auto& sender : senders) batch_->queue(*sender);
  batch_->sendAll();
  for (int i = 0; i < 600; ++i) EXPECT_EQ(senders[i]->received(), "reply " + std::to_string(i));
}

// A sender that goes away when it hears its result, as a connection whose
// peer is gone does, and queues nothing more.
class SelfDeleting : public PairSender {
 public:
  SelfDeleting(SendBatch& batch, int& deleted) : PairSender("bye"), batch_(batch), deleted_(deleted) {}
  ~SelfDeleting() override {
    batch_.drop(*this);
    ++deleted_;
  }
  void onSent(ssize_t) override { delete this; }

 private:
  SendBatch& batch_;
  int& deleted_;
};

TEST_P(SendBatchTest, ASenderMayGoAwayWhenItHearsItsResult) {
  int deleted = 0;
  PairSender stays("stays");
  batch_->queue(*new SelfDeleting(*batch_, deleted));
  batch_->queue(stays);
  batch_->queue(*new SelfDeleting(*batch_, deleted));
  batch_->sendAll();
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(stays.received(), "stays");
}

// Whether the write end of a pipe is closed, as its read end sees it.
bool writerClosed(int readEnd) {
  char byte;
  return ::read(readEnd, &byte, 1) == 0;
}

TEST_P(SendBatchTest, FilesClosedLaterAreClosedWithTheRoundsSends) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd readEnd(ends[0]);
  PairSender sender("with a close");
  ring_->closeLater(ends[1]);
  batch_->queue(sender);
  // Through the ring the close waits for the round's sends; without it, it
  // happens at once.
  EXPECT_EQ(writerClosed(readEnd.get()), !ring_->usesRing());
  batch_->sendAll();
  EXPECT_TRUE(writerClosed(readEnd.get()));
  EXPECT_EQ(sender.received(), "with a close");
  EXPECT_EQ(ring_->queued(), 0u);
}

TEST(BatchedCloseTest, AFileMarkedForABatchClosesWithThatBatcher) {
  struct Recorder : CloseBatcher {
    void closeLater(int fd) override { fds.push_back(fd); }
    std::vector<int> fds;
  } recorder;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd readEnd(ends[0]);
  {
    UniqueFd plain(::dup(ends[1]));
    UniqueFd marked(ends[1]);
    marked.closeWith(&recorder);
    UniqueFd moved(std::move(marked));  // the mark goes with the descriptor
    plain.reset();
    moved.reset();
  }
  EXPECT_EQ(recorder.fds, std::vector<int>{ends[1]});  // only the marked one
  EXPECT_FALSE(writerClosed(readEnd.get()));
  // Without a batcher, a marked descriptor closes at once.
  UniqueFd again(recorder.fds.front());
  again.closeWith(nullptr);
  again.reset();
  EXPECT_TRUE(writerClosed(readEnd.get()));
}

INSTANTIATE_TEST_SUITE_P(RingAndPlain, SendBatchTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) { return param.param ? "Ring" : "Plain"; });

}  // namespace
}  // namespace encore
