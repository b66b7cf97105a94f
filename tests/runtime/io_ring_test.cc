// The one owner of io_uring: typed operations queued, made together at the
// submission and answered each with its tag, through the ring and with
// plain system calls alike.
#include "server/runtime/io_ring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <thread>

#include "common/output.h"
#include "common/unique_fd.h"
#include "support/stdout_capture.h"

namespace encore {
namespace {

class IoRingTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !ring_.usesRing()) GTEST_SKIP() << "no io_uring on this kernel";
  }
  IoRing ring_{GetParam()};
};

TEST_P(IoRingTest, EachOperationIsMadeAtTheSubmissionAndAnsweredWithItsTag) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]), theirs(pair[1]);
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd pipeRead(pipeEnds[0]);
  int closedEnds[2];
  ASSERT_EQ(::pipe2(closedEnds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd closedRead(closedEnds[0]);
  ASSERT_EQ(::send(theirs.get(), "ping", 4, 0), 4);

  char received[16];
  ring_.send(ours.get(), "pong", MSG_NOSIGNAL | MSG_DONTWAIT, 1);
  ring_.receive(ours.get(), received, sizeof received, MSG_DONTWAIT, 2);
  ring_.receive(theirs.get(), received + 8, 8, MSG_DONTWAIT, 3);  // nothing there yet, at queue time
  ring_.write(pipeEnds[1], "log line\n", 4);
  ring_.close(closedEnds[1]);
  EXPECT_EQ(ring_.queued(), GetParam() ? 5u : 4u);  // without a ring, a close is made at once

  std::map<uint64_t, ssize_t> answers;
  ring_.submit([&](uint64_t tag, ssize_t result) { answers[tag] = result; });
  EXPECT_EQ(ring_.queued(), 0u);
  // Closes have no answer; the others have theirs, whatever the order.
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[1], 4);
  EXPECT_EQ(answers[2], 4);
  EXPECT_EQ(std::string(received, 4), "ping");
  // The receive on the other end ran after the send, or before it.
  EXPECT_TRUE(answers[3] == 4 || answers[3] == -EAGAIN) << answers[3];
  EXPECT_EQ(answers[4], 9);
  char line[16];
  EXPECT_EQ(::read(pipeRead.get(), line, sizeof line), 9);
  char byte;
  EXPECT_EQ(::read(closedRead.get(), &byte, 1), 0);  // its write end is closed

  // A gone peer is an error, not a signal.
  theirs.reset();
  ring_.send(ours.get(), "lost", MSG_NOSIGNAL | MSG_DONTWAIT, 7);
  answers.clear();
  ring_.submit([&](uint64_t tag, ssize_t result) { answers[tag] = result; });
  EXPECT_EQ(answers[7], -EPIPE);
}

// A loop's ring is built by whichever thread builds the loop, and used by
// the loop's own thread: the ring must serve that one, not fall back.
TEST_P(IoRingTest, ARingBuiltOnOneThreadServesTheThreadThatSubmits) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd pipeRead(pipeEnds[0]), pipeWrite(pipeEnds[1]);
  std::map<uint64_t, ssize_t> answers;
  bool ringAfter = false;
  std::thread loopThread([&] {
    // Two operations a submission: a lone one is made as a plain call.
    for (uint64_t tag = 1; tag <= 4; tag += 2) {
      ring_.write(pipeWrite.get(), "line\n", tag);
      ring_.write(pipeWrite.get(), "line\n", tag + 1);
      ring_.submit([&](uint64_t answered, ssize_t result) { answers[answered] = result; });
    }
    ringAfter = ring_.usesRing();
  });
  loopThread.join();
  for (uint64_t tag = 1; tag <= 4; ++tag) EXPECT_EQ(answers[tag], 5) << tag;
  EXPECT_EQ(ringAfter, GetParam());
  char lines[32];
  EXPECT_EQ(::read(pipeRead.get(), lines, sizeof lines), 20);
}

TEST_P(IoRingTest, OperationsQueuedByAnAnswerWaitForTheNextSubmission) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  // More than one ring's worth, so that the chunks are exercised too.
  for (uint64_t i = 0; i < 300; ++i) ring_.write(writeEnd.get(), "x", i);
  size_t answered = 0;
  ring_.submit([&](uint64_t tag, ssize_t) {
    ++answered;
    if (tag == 0) ring_.write(writeEnd.get(), "late", 1000);
  });
  EXPECT_EQ(answered, 300u);
  EXPECT_EQ(ring_.queued(), 1u);
  ring_.submit([&](uint64_t tag, ssize_t result) {
    EXPECT_EQ(tag, 1000u);
    EXPECT_EQ(result, 4);
  });
  char bytes[512];
  EXPECT_EQ(::read(readEnd.get(), bytes, sizeof bytes), 304);
}

TEST_P(IoRingTest, LinesComeWholeInOrderAndOutOfALongTextsWay) {
  // Standard output is a pipe that a slow reader drains, so the ring's
  // lines often meet a full pipe; another thread writes long texts, which
  // the pipe takes in several pieces. The ring's own thread writes a long
  // text now and then too, which goes at once: it must not overtake the
  // lines queued before it.
  testing_support::StandardOutputCapture output(4096);
  ASSERT_TRUE(output.ok());

  constexpr int kLongTexts = 10;
  constexpr int kLines = 3000;
  const std::string longText = std::string(100000, 'L') + "\n";
  std::thread longWriter([&] {
    for (int i = 0; i < kLongTexts; ++i) writeStandardOutput(longText);
  });
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]), theirs(pair[1]);
  const std::string ownLongText = std::string(5000, 'M') + "\n";
  for (int i = 0; i < kLines; ++i) {
    writeStandardOutput("line " + std::to_string(i) + "\n", &ring_);
    if (i % 500 == 499) writeStandardOutput(ownLongText, &ring_);
    if (i % 7 == 6) {
      // A batch: the lines so far, with a send of their "reply".
      ring_.send(ours.get(), "r", MSG_NOSIGNAL | MSG_DONTWAIT, 0);
      ring_.submit([](uint64_t, ssize_t) {});
    }
  }
  ring_.submit([](uint64_t, ssize_t) {});
  longWriter.join();
  const std::string received = output.finish();

  int longSeen = 0, next = 0;
  for (size_t at = 0; at < received.size();) {
    const size_t end = received.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(received.data() + at, end - at);
    if (!line.empty() && line.front() == 'L') {
      ASSERT_EQ(line.size(), longText.size() - 1) << "a long text was cut";
      ++longSeen;
    } else if (!line.empty() && line.front() == 'M') {
      ASSERT_EQ(line.size(), ownLongText.size() - 1) << "a long text was cut";
      ASSERT_EQ(next % 500, 0) << "a long text overtook the lines before it, or fell behind: after line " << next - 1;
      ASSERT_GT(next, 0);
    } else {
      ASSERT_EQ(line, "line " + std::to_string(next)) << "lines out of order, cut or lost";
      ++next;
    }
    at = end + 1;
  }
  EXPECT_EQ(longSeen, kLongTexts);
  EXPECT_EQ(next, kLines);
}

INSTANTIATE_TEST_SUITE_P(RingAndPlain, IoRingTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) { return param.param ? "Ring" : "Plain"; });

}  // namespace
}  // namespace encore
