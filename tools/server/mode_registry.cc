// Which mode serves which hello. TCP tests are (protocal 1, type 0/1), UDP
// tests (protocal 0, type 0/1), the pulse test (byte 0) whatever the others say.
#include "tools/server/mode.h"
#include "tools/server/pulse_mode.h"
#include "tools/server/tcp_download_mode.h"
#include "tools/server/tcp_upload_mode.h"
#include "tools/server/udp_download_mode.h"
#include "tools/server/udp_upload_mode.h"

namespace server {
namespace {

// The lambdas in the table capture nothing, so they convert to these plain function pointers.
struct Entry {
  const char* name;
  bool (*matches)(const engine::TestParams& p);
  std::unique_ptr<Mode> (*create)();
};

// The conditions exclude one another, as the four after pulse all require pulse == 0, so the order
// of entries does not decide. A hello with pulse 0, protocal 1 and type 2 matches none. A new
// entry should keep its condition apart from the others.
const Entry kModes[] = {
    {"pulse", [](const engine::TestParams& p) { return p.pulse != 0; },
     [] { return std::unique_ptr<Mode>(new PulseMode); }},
    {"tcp-download",
     [](const engine::TestParams& p) { return p.pulse == 0 && p.protocal == 1 && p.type == 0; },
     [] { return std::unique_ptr<Mode>(new TcpDownloadMode); }},
    {"tcp-upload",
     [](const engine::TestParams& p) { return p.pulse == 0 && p.protocal == 1 && p.type == 1; },
     [] { return std::unique_ptr<Mode>(new TcpUploadMode); }},
    {"udp-download",
     [](const engine::TestParams& p) { return p.pulse == 0 && p.protocal == 0 && p.type == 0; },
     [] { return std::unique_ptr<Mode>(new UdpDownloadMode); }},
    {"udp-upload",
     [](const engine::TestParams& p) { return p.pulse == 0 && p.protocal == 0 && p.type == 1; },
     [] { return std::unique_ptr<Mode>(new UdpUploadMode); }},
};

}  // namespace

// The name is set on both paths, so a caller can report it even when the result is null.
std::unique_ptr<Mode> CreateMode(const engine::TestParams& params, std::string* name) {
  for (const Entry& e : kModes) {
    if (e.matches(params)) {
      *name = e.name;
      // Makes a new object per call, so sessions share no mode state.
      return e.create();
    }
  }
  *name = "unsupported";
  return nullptr;
}

}  // namespace server
