// The UDP side of one listening port: a socket bound to the listen address
// and the same port number as the TCP listener, shared by every UDP
// session of the port. The port is the server's alone: without
// SO_REUSEADDR no other socket, of any user, can bind it and take the
// sessions' datagrams. Shared (SO_REUSEADDR) it lets an engine on the same
// host bind the wildcard address with that port number too, which that
// engine does; any local user could then bind it as well. A receive thread hands
// each datagram to the session registered for its client id and source IP
// address: a session registers with the address of its own control
// connection, so nobody can steer a session's stream to a third party (or
// feed it data) with a datagram from another address; those are counted
// (`foreign`) and dropped. Datagrams shorter than a client header are
// dropped. The last few seconds of datagrams for no registered client are
// held (headers only) and handed to a session of their id and address when
// it registers, so data that overtakes the hello is not lost.
//
// While datagrams flow, the receive thread reads what gathered every 2 ms
// or sooner (less than a quarter of the receive buffer a round) in
// batches (recvmmsg), not on a wake-up per datagram; each datagram keeps
// the kernel's receive stamp (SO_TIMESTAMPNS), not the time it was read,
// and a Flush wakes the thread at once.
//
// Threads: Register/Unregister/SendTo/Flush from any thread (not from a
// sink); a UdpStream on one thread at a time. A sink is called on
// the receive thread (or in a UdpStream's Relay, on its thread) with the
// registry lock held, so once Unregister
// returns its sink is never called again; a sink must not call Register or
// Unregister itself.
#ifndef VARNO_TOOLS_SERVER_UDP_PORT_H_
#define VARNO_TOOLS_SERVER_UDP_PORT_H_

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <unordered_map>

#include "engine/base/wake_event.h"
#include "engine/records/wire.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "tools/server/endpoint.h"

namespace server {

// Bytes of a datagram kept while it waits for its session.
constexpr size_t kHeldBytes = 72;
// Bytes of a datagram read (its full length is known all the same): the
// sinks look at headers only.
constexpr size_t kReadBytes = 2048;

struct Datagram {
  wire::ClientPacketHeader header;
  const uint8_t* data = nullptr;  // the first `available` bytes
  size_t available = 0;           // at least 32, at most kReadBytes; kHeldBytes or fewer when held
  size_t length = 0;              // the datagram's full length
  Endpoint from;
  int64_t arrivalUs = 0;  // wall clock, microseconds since the epoch
};

class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  virtual void OnDatagram(const Datagram& d) = 0;
};

class UdpStream;

class UdpPort {
 public:
  UdpPort() = default;
  ~UdpPort();  // ends the receive thread and closes the socket
  UdpPort(const UdpPort&) = delete;
  UdpPort& operator=(const UdpPort&) = delete;

  // Binds `address`:`port` and starts the receive thread, which also ends
  // once `stop_fd` becomes readable. False with `error` on failure.
  bool Open(const std::string& address, int port, bool shared, int stop_fd, std::string* error);
  // `peer` is the control connection's address (its port is not looked at:
  // behind NAT the datagrams may come from another).
  void Register(uint32_t client_id, const Endpoint& peer, DatagramSink* sink);
  void Unregister(uint32_t client_id, const Endpoint& peer);
  // One datagram; the result of sendto (after a short wait for room).
  ssize_t SendTo(const Endpoint& to, const void* data, size_t length);
  // A sender's destination, watched for ICMP unreachable errors (port,
  // host or network) from Watch until Unwatch; Unreachable says whether one
  // came: the client's socket is gone, the stream goes nowhere.
  void Watch(const Endpoint& to);
  void Unwatch(const Endpoint& to);
  bool Unreachable(const Endpoint& to);
  // Returns once every datagram that was in the socket's queue when it was
  // called has been handed to its sink (the receive thread has read the
  // queue empty since), or after `timeout_ms`; false then. A session that
  // learns on its TCP connection that the data is over calls it before
  // taking its figures: the datagrams sent before that message are in the
  // queue by then, but the receive thread may not have read them yet.
  bool Flush(int timeout_ms) EXCLUDES(flush_mutex_);
  // Datagrams dropped: too short; from an address other than that of the
  // session of their client id; held and never claimed.
  int64_t dropped() const { return dropped_.load(); }
  int64_t foreign() const { return foreign_.load(); }
  int64_t unclaimed() const { return unclaimed_.load(); }

 private:
  friend class UdpStream;
  struct Held {
    uint8_t head[kHeldBytes];
    size_t length;
    Endpoint from;
    int64_t arrivalUs;
  };
  void ReceiveThread();
  // Reads `fd`'s error queue; an ICMP unreachable marks its destination.
  void ReadErrors(int fd);
  // A send to `to` failed with `error`; true when it says that `to` is
  // unreachable, which is then marked for Unreachable.
  bool MarkIfUnreachable(const Endpoint& to, int error);
  // Drops the held datagrams too old to be claimed.
  void ExpireHeld();
  // A host with a client id (a session's sink) or a port (a destination).
  struct Key {
    HostKey host;
    uint32_t number;
    bool operator==(const Key& o) const { return host == o.host && number == o.number; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return HostKeyHash()(k.host) * 31 + k.number; }
  };
  static Key DestinationKey(const Endpoint& to) { return Key{to.Host(), to.port()}; }
  void MarkFlushed(uint64_t ticket) EXCLUDES(flush_mutex_);
  // Datagrams read in one recvmmsg, with their sources and receive stamps.
  struct Batch;
  // Reads what `fd` holds into `b`: how many datagrams, or -1 (errno).
  static int ReadBatch(int fd, Batch* b);
  // Hands the first `n` datagrams of `b` to their sinks; false when one
  // had no kernel receive stamp (it is stamped now instead).
  bool DispatchBatch(Batch* b, int n);
  void DispatchLocked(const uint8_t* data, size_t length, const Endpoint& from, int64_t arrival_us)
      REQUIRES(mutex_);

  int fd_ = -1;
  int family_ = AF_INET;
  bool shared_ = false;
  int stop_fd_ = -1;
  ts::WakeEvent wake_;   // ends the thread from the destructor
  ts::WakeEvent flush_;  // wakes the thread for a Flush
  std::thread thread_;
  ts::Mutex mutex_;  // the sinks and the held datagrams
  static Key SinkKey(uint32_t client_id, const Endpoint& from) {
    return Key{from.Host(), client_id};
  }
  std::unordered_map<Key, DatagramSink*, KeyHash> sinks_ GUARDED_BY(mutex_);  // by SinkKey
  std::unordered_map<uint32_t, int> registered_ids_ GUARDED_BY(mutex_);  // sessions per client id
  std::deque<Held> held_ GUARDED_BY(mutex_);
  std::unordered_map<Key, int, KeyHash> watched_
      GUARDED_BY(mutex_);  // ICMP errors by DestinationKey
  std::atomic<int64_t> dropped_{0};
  std::atomic<int64_t> foreign_{0};
  std::atomic<int64_t> unclaimed_{0};
  // Flush tickets: the last one asked for, and the last one whose request
  // the receive thread had seen before it read the queue empty.
  ts::Mutex flush_mutex_;
  ts::CondVar flushed_;
  uint64_t flush_asked_ GUARDED_BY(flush_mutex_) = 0;
  uint64_t flush_done_ GUARDED_BY(flush_mutex_) = 0;
};

// A sender's way out to one destination: a socket of the port's own
// address connected to `to` where one can be made (the same source and
// destination as SendTo, without a route lookup for each datagram), the
// port's socket otherwise. ICMP errors of a connected socket come back on
// it, not on the port: a send that fails with one, or one read from its
// error queue, marks `to` for UdpPort::Unreachable as the port's error
// queue would. While it is open, what `to` sends reaches the connected
// socket instead of the port's thread: Relay hands it to the port's sinks.
class UdpStream {
 public:
  // Datagrams of one Send at most.
  static constexpr int kBatch = 64;
  UdpStream(UdpPort* port, const Endpoint& to);
  ~UdpStream();
  UdpStream(const UdpStream&) = delete;
  UdpStream& operator=(const UdpStream&) = delete;

  // `count` datagrams of `size` bytes each, laid end to end at `data`,
  // leave in order and back to back: one sendmsg with UDP_SEGMENT (the
  // kernel cuts it into the same datagrams) where the socket and route
  // allow, else one sendmmsg. Returns how many left (after a short wait
  // for room, as SendTo); fewer on an error.
  int Send(const uint8_t* data, size_t size, int count);
  // What `to` sent to the connected socket, to the sinks; its error queue read.
  void Relay();
  bool connected() const { return fd_ >= 0; }

 private:
  int SendOnce(const uint8_t* data, size_t size, int count);

  UdpPort* port_;
  Endpoint to_;
  int fd_ = -1;
  bool segment_ = true;  // UDP_SEGMENT until the kernel refuses it
};

// Sleeps until `due` (CLOCK_MONOTONIC, ns) with clock_nanosleep to an
// absolute time and spins only its last 20 us, for a stream whose
// datagrams are `interval_ns` apart. A stream denser than twice that spin
// only sleeps: a spin would then hold the core for the whole stream, and
// the datagrams that are due when it wakes leave together.
void PaceUntilNs(int64_t due, int64_t interval_ns);

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_UDP_PORT_H_
