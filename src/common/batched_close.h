// Closing a descriptor is a system call of its own. A thread that gathers
// its system calls into batches (an event loop with io_uring) may take the
// closes of files it is done with and do them with its next batch, at the
// end of its round: the descriptor stays open a little longer, nothing else
// changes.
#pragma once

namespace encore {

class CloseBatcher {
 public:
  virtual void closeLater(int fd) = 0;

 protected:
  virtual ~CloseBatcher() = default;
};

// Installs `batcher` for the calling thread (null for none) and returns the
// one installed before.
CloseBatcher* setThreadCloseBatcher(CloseBatcher* batcher);

// Closes `fd` with the calling thread's next batch, or now when the thread
// has no batcher.
void closeInBatch(int fd);

}  // namespace encore
