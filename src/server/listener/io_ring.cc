#include "server/listener/io_ring.h"

#include <liburing.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace encore {
namespace {
// Entries per submission at most; a busier batch takes several.
constexpr unsigned kRingEntries = 256;
}  // namespace

Result<bool> readUseIoRing(const std::function<const char*(const char*)>& lookup) {
  const char* value = lookup("ENCORE_IO_URING");
  if (value == nullptr || *value == '\0' || std::string_view(value) == "on") return true;
  if (std::string_view(value) == "off") return false;
  return fail(std::string("invalid ENCORE_IO_URING \"") + value + "\": want on or off");
}

struct IoRing::State {
  io_uring Ring{};
  bool Initialised = false;  // a ring that failed to set up has nothing to tear down
  ~State() {
    if (Initialised) io_uring_queue_exit(&Ring);
  }
};

std::unique_ptr<IoRing> IoRing::open() {
  auto state = std::make_unique<State>();
  // Cooperative task running spares the loop thread interrupts. It also
  // dates the kernel (5.19 or later): older ones may park a send or receive
  // that would block instead of answering EAGAIN, which would stall the
  // loop in io_uring_enter. Those kernels get plain system calls.
  if (io_uring_queue_init(kRingEntries, &state->Ring, IORING_SETUP_COOP_TASKRUN) < 0) return nullptr;
  state->Initialised = true;
  // A sandbox may offer the ring but not every operation.
  io_uring_probe* probe = io_uring_get_probe_ring(&state->Ring);
  if (probe == nullptr) return nullptr;
  const bool complete = io_uring_opcode_supported(probe, IORING_OP_SEND) &&
                        io_uring_opcode_supported(probe, IORING_OP_RECV) &&
                        io_uring_opcode_supported(probe, IORING_OP_CLOSE);
  io_uring_free_probe(probe);
  if (!complete) return nullptr;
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
