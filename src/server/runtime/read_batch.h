// The reads of a round's readable connections, done together. While no
// request runs, a connection that epoll reports readable asks the loop for
// a read instead of calling recv(2) itself; the loop reads for up to 32 of
// them with one io_uring_enter and hands each its bytes. Without io_uring
// the connections read for themselves, as they would anyway (the batch
// still works then, with a recv(2) per reader).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "server/runtime/io_ring.h"

namespace encore {

// Something that reads with the round: a waiting connection.
class BatchedReader {
 public:
  virtual int readFd() const = 0;
  // The kernel's answer: the bytes read (`result` of them), 0 at the end of
  // the stream, or -errno. A read that fills ReadBatch::kPieceSize may have
  // left more in the socket. The reader may delete itself here.
  virtual void onRead(ssize_t result, std::string_view bytes) = 0;

 protected:
  virtual ~BatchedReader() = default;

 private:
  friend class ReadBatch;
  bool queued_ = false;
};

class ReadBatch {
 public:
  // At most this much is read for each reader: a request head, usually.
  static constexpr size_t kPieceSize = 2048;
  // Readers per system call; also how many the loop gathers before reading.
  static constexpr size_t kPieces = 32;

  explicit ReadBatch(IoRing& ring) : ring_(ring) {
    queue_.reserve(IoRing::kReservedOperations);
    batch_.reserve(IoRing::kReservedOperations);
    chunk_.reserve(kPieces);
    results_.reserve(kPieces);
  }
  ReadBatch(const ReadBatch&) = delete;
  ReadBatch& operator=(const ReadBatch&) = delete;

  // Whether reading with the round saves system calls.
  bool usesRing() const { return ring_.usesRing(); }

  // Queues `reader`; queuing twice is once.
  void queue(BatchedReader& reader);
  // Takes `reader` out (before it goes away, or when it reads by itself).
  void drop(BatchedReader& reader);
  size_t queued() const { return queue_.size(); }

  // Reads for every queued reader and hands each its bytes.
  void readAll();

 private:
  // Reads for the readers of batch_ whose places chunk_ holds.
  void readChunk();

  IoRing& ring_;
  std::vector<BatchedReader*> queue_;
  std::vector<BatchedReader*> batch_;  // being read; a reader that goes away is nulled here too
  std::vector<size_t> chunk_;          // places in batch_ of the readers being read
  std::vector<ssize_t> results_;       // per reader of the chunk
  std::unique_ptr<char[]> pieces_;     // kPieces pieces of kPieceSize, from the first read on
};

}  // namespace encore
