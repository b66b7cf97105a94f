// Closing a descriptor is a system call of its own. An event loop that
// gathers its system calls into batches (with io_uring) may take the closes
// of files its requests are done with and do them with its next batch, at
// the end of its round: the descriptor stays open a little longer, nothing
// else changes. The loop lends its batcher to its requests (LoopServices),
// and a file opened for one says so when it is opened (UniqueFd::closeWith).
#pragma once

namespace encore {

class CloseBatcher {
 public:
  virtual void closeLater(int fd) = 0;

 protected:
  virtual ~CloseBatcher() = default;
};

}  // namespace encore
