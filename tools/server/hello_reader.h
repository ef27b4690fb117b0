// The first frame of a connection, which must be the hello, read piece by
// piece as the bytes arrive (the connection waits in the server's event
// loop, not on a thread of its own, until it is complete). The reader holds
// a hello's bytes and no more: the caller reads at most wanted() bytes from
// the socket, so whatever the client sends behind its hello stays in the
// socket for the session.
//
// Threads: one reader per connection, used by one thread.
#ifndef VARNO_TOOLS_SERVER_HELLO_READER_H_
#define VARNO_TOOLS_SERVER_HELLO_READER_H_

#include <cstddef>
#include <cstdint>

#include "tools/server/mode.h"

namespace server {

// A hello is 189 bytes; a frame announcing more than this is not one.
constexpr uint32_t kMaxHelloFrame = 256;

class HelloReader {
 public:
  enum class State { kMore, kDone, kBad };
  // Bytes still missing of the length prefix or the hello (never more than
  // the prefix and kMaxHelloFrame).
  size_t wanted() const { return need_ - have_; }
  // `n` is at most wanted().
  State Feed(const uint8_t* data, size_t n);
  // After kDone: the hello's header and TestParams.
  void Fill(Session* session) const;
  size_t received() const { return have_; }

 private:
  uint8_t in_[wire::kFramePrefixSize + kMaxHelloFrame];
  size_t have_ = 0;
  size_t need_ = wire::kFramePrefixSize;  // the prefix, then the whole frame
  bool sized_ = false;
  wire::ClientPacketHeader header_;
  engine::TestParams params_;
};

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_HELLO_READER_H_
