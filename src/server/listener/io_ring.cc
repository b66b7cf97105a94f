#include "server/listener/io_ring.h"

#include <liburing.h>

#include <cerrno>

namespace encore {
namespace {
// Entries per submission at most; a busier batch takes several.
constexpr unsigned kRingEntries = 256;
}  // namespace

struct IoRing::State {
  io_uring Ring{};
  ~State() { io_uring_queue_exit(&Ring); }
};

std::unique_ptr<IoRing> IoRing::open() {
  auto state = std::make_unique<State>();
  // Cooperative task running spares the loop thread interrupts; kernels
  // that predate it take the plain setup.
  int status = io_uring_queue_init(kRingEntries, &state->Ring, IORING_SETUP_COOP_TASKRUN);
  if (status == -EINVAL) status = io_uring_queue_init(kRingEntries, &state->Ring, 0);
  if (status < 0) return nullptr;
  return std::unique_ptr<IoRing>(new IoRing(std::move(state)));
}

IoRing::IoRing(std::unique_ptr<State> state) : state_(std::move(state)) {}

IoRing::~IoRing() = default;

io_uring_sqe* IoRing::prepare() {
  if (broken_) return nullptr;
  io_uring_sqe* entry = io_uring_get_sqe(&state_->Ring);
  if (entry != nullptr) ++prepared_;
  return entry;
}

size_t IoRing::submit(const std::function<void(uint64_t tag, int result)>& answer) {
  const unsigned count = prepared_;
  prepared_ = 0;
  if (count == 0) return 0;
  io_uring& ring = state_->Ring;
  int submitted;
  do {
    submitted = io_uring_submit_and_wait(&ring, count);
  } while (submitted == -EINTR || submitted == -EAGAIN);
  const unsigned taken = submitted > 0 ? static_cast<unsigned>(submitted) : 0;
  for (unsigned answered = 0; answered < taken; ++answered) {
    io_uring_cqe* completion = nullptr;
    int waited;
    do {
      waited = io_uring_wait_cqe(&ring, &completion);
    } while (waited == -EINTR);
    if (waited < 0) {
      broken_ = true;
      break;
    }
    const uint64_t tag = io_uring_cqe_get_data64(completion);
    const int result = completion->res;
    io_uring_cqe_seen(&ring, completion);
    answer(tag, result);
  }
  // Entries the kernel did not take stay in the ring's queue; a broken
  // ring is never submitted again, so they are simply dropped with it.
  if (taken != count) broken_ = true;
  return taken;
}

}  // namespace encore
