// The launcher records that the start methods build from their Java
// arguments. Pure functions, callable from any thread.
#ifndef VARNO_BRIDGES_UDP_LAUNCH_RECORDS_H_
#define VARNO_BRIDGES_UDP_LAUNCH_RECORDS_H_

#include <cstdint>
#include <string>

#include "engine/records/options.h"
#include "launcher/launch_params.h"

namespace bridge::udp {

// UPJ01's arguments after libdir.
struct SingleArgs {
  std::string ip;
  int32_t port = 0;
  int32_t type = 0;
  int32_t time = 0;
  int32_t packetsize = 0;
  int32_t bandwidth = 0;
  int32_t nodataflowtimeout = 0;
  int32_t protocal = 0;
  int32_t mode = 0;
  int32_t threadcount = 0;
  int32_t buffersize = 0;
  int32_t tcpwinsize = 0;
};

// UPJ11's arguments after libdir.
struct PulseArgs {
  std::string ip;
  int32_t port = 0;
  int32_t type = 0;
  int32_t time = 0;
  int32_t packetsize = 0;
  int32_t bandwidth = 0;
  int32_t tcpwinsize = 0;
  int32_t downsample = 0;
  int32_t upsample = 0;
};

// UPJ21's arguments after libdir.
struct MultiArgs {
  int32_t type = 0;
  int32_t count = 0;
  std::string servers;  // host::port::host::port...
  int32_t time = 0;
  int32_t packetsize = 0;
  int32_t threadcount = 0;
  int32_t tcpwinsize = 0;
};

// Every field not named stays zero; a text longer than its field is cut to
// fit with its end mark.

// server = ip, bandwidth widened with its sign, packetsize in both packet
// size fields, and bandwidth / 1000 in the reserved field after buffersize.
TestOptions BuildTestOptions(const SingleArgs& args);

// nodataflowtimeout = time, direction = type, nettype 0.
PfmLaunchParams BuildPfmParams(const PulseArgs& args);

// nodataflowtimeout = time; servers from the servers text; count = the
// smallest of the caller's count, the complete pairs in the text and 10.
MultiLaunchParams BuildMultiParams(const MultiArgs& args);

}  // namespace bridge::udp

#endif  // VARNO_BRIDGES_UDP_LAUNCH_RECORDS_H_
