// The first frame of a connection, which must be the hello, read piece by
// piece as the bytes arrive (the connection waits in the server's event
// loop, not on a thread of its own, until it is complete).
//
// Threads: one reader per connection, used by one thread.
#ifndef VARNO_TOOLS_SERVER_HELLO_READER_H_
#define VARNO_TOOLS_SERVER_HELLO_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/server/mode.h"

namespace server {

// A hello is 189 bytes; a frame announcing more than this is not one.
constexpr uint32_t kMaxHelloFrame = 65536;

class HelloReader {
 public:
  enum class State { kMore, kDone, kBad };
  State Feed(const uint8_t* data, size_t n);
  // After kDone: the hello's header and TestParams, and the bytes behind it.
  void Fill(Session* session) const;
  size_t received() const { return received_; }

 private:
  std::string in_;
  size_t need_ = 0;  // 0 until the length prefix is in
  size_t received_ = 0;
  wire::ClientPacketHeader header_;
  engine::TestParams params_;
};

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_HELLO_READER_H_
