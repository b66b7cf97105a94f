// The reads of a round's readable connections, done together: each reader
// gets at most one piece of what its socket holds, the end of the stream,
// or the error (EAGAIN for nothing yet), through io_uring and without it.
#include "server/runtime/read_batch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace encore {
namespace {

// The reading end of a socket pair; the test writes into the other end.
class PairReader : public BatchedReader {
 public:
  PairReader() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) ADD_FAILURE();
    ours_.reset(fds[0]);
    theirs_.reset(fds[1]);
  }
  ~PairReader() override {
    if (batch_ != nullptr) batch_->drop(*this);
  }

  int readFd() const override { return ours_.get(); }
  void onRead(ssize_t result, std::string_view bytes) override {
    results.push_back(result);
    received.append(bytes);
    if (victim != nullptr) delete std::exchange(victim, nullptr);
  }

  void peerSends(const std::string& bytes) {
    ASSERT_EQ(::send(theirs_.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  void peerCloses() { theirs_.reset(); }

  std::vector<ssize_t> results;
  std::string received;
  ReadBatch* batch_ = nullptr;   // dropped from it when it goes away
  PairReader* victim = nullptr;  // deleted when this one hears its result

 private:
  UniqueFd ours_;
  UniqueFd theirs_;
};

class ReadBatchTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ring_ = std::make_unique<IoRing>(GetParam());
    if (GetParam() && !ring_->usesRing()) GTEST_SKIP() << "no io_uring on this kernel";
    batch_ = std::make_unique<ReadBatch>(*ring_);
    EXPECT_EQ(batch_->usesRing(), GetParam());
  }
  std::unique_ptr<IoRing> ring_;
  std::unique_ptr<ReadBatch> batch_;
};

TEST_P(ReadBatchTest, EachReaderGetsOnePieceOfWhatItsSocketHolds) {
  PairReader head, large, empty, ended, dropped;
  head.peerSends("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  large.peerSends(std::string(ReadBatch::kPieceSize + 10, 'x'));
  ended.peerCloses();
  dropped.peerSends("never read");
  for (PairReader* reader : {&head, &large, &empty, &ended, &dropped}) batch_->queue(*reader);
  batch_->queue(head);  // queued twice is once
  batch_->drop(dropped);
  batch_->readAll();

  EXPECT_EQ(head.received, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(head.results, std::vector<ssize_t>{27});
  // A full piece: the rest stays in the socket for the reader to fetch.
  EXPECT_EQ(large.results, std::vector<ssize_t>{static_cast<ssize_t>(ReadBatch::kPieceSize)});
  EXPECT_EQ(empty.results, std::vector<ssize_t>{-EAGAIN});
  EXPECT_EQ(ended.results, std::vector<ssize_t>{0});
  EXPECT_TRUE(dropped.results.empty());
  EXPECT_EQ(batch_->queued(), 0u);
}

TEST_P(ReadBatchTest, ManyReadersAreReadInChunksAndOneMayEndAnother) {
  std::vector<std::unique_ptr<PairReader>> readers;
  for (int i = 0; i < 100; ++i) {
    readers.push_back(std::make_unique<PairReader>());
    readers.back()->batch_ = batch_.get();
    readers.back()->peerSends("request " + std::to_string(i));
    batch_->queue(*readers.back());
  }
  // The first reader's bytes end the 80th reader (as a request may close
  // another connection) before its turn: it is not read, nor called.
  readers[0]->victim = readers[80].release();
  batch_->readAll();
  for (int i = 0; i < 100; ++i) {
    if (i == 80) continue;
    EXPECT_EQ(readers[i]->received, "request " + std::to_string(i));
  }
}

INSTANTIATE_TEST_SUITE_P(RingAndPlain, ReadBatchTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) { return param.param ? "Ring" : "Plain"; });

}  // namespace
}  // namespace encore
