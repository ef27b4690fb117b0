// Fuzz target for the engine's two command-line forms and for the command
// lines the launcher writes. Byte 0 chooses what the rest is:
//   0: argument words split on NUL, parsed as the engine's main would (and
//      by both parsers, which must be safe on any words);
//   1: a TestOptions record (156 bytes, zero-padded) -> the launcher's
//      single command line -> the engine's single-form parser;
//   2: a PfmLaunchParams record -> the pulse command line -> the parser;
//   3: a MultiLaunchParams record -> the multi command line -> the
//      multi-form parser.
// Checked: the server text always ends within its 32 bytes, the multi count
// stays within 0..10, decimal values agree with a strtoll reference clamped
// to 32 bits, and every record read back through its command line arrives
// with the values the launcher was given (bandwidth clamped to 32 bits, the
// server cut to 31 characters).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/config/command_line.h"
#include "launcher/command_line.h"
#include "launcher/launch_params.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

int32_t Clamp32(int64_t v) {
  return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

// Blanks, a sign, digits up to the first non-digit; none gives 0.
int32_t ReferenceDecimal(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const char* digits = p + ((*p == '+' || *p == '-') ? 1 : 0);
  if (*digits < '0' || *digits > '9') return 0;
  errno = 0;
  return Clamp32(strtoll(p, nullptr, 10));
}

void CheckServer(const char (&server)[32]) { Check(strnlen(server, sizeof(server)) < 32); }

struct Argv {
  std::vector<std::string> words;
  std::vector<const char*> pointers;
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    for (const std::string& s : words) pointers.push_back(s.c_str());
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  const char* const* argv() const { return pointers.data(); }
};

void ParseWords(const uint8_t* data, size_t size) {
  std::vector<std::string> words = {"/data/app/lib/libvarnokex.so"};
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  words.push_back(word);
  Argv args(words);
  for (const std::string& w : words)
    Check(engine::ParseDecimal(w.c_str()) == ReferenceDecimal(w.c_str()));

  TestOptions single;
  memset(&single, 0, sizeof(single));
  engine::EngineExtras extras;
  engine::ParseSingle(args.argc(), args.argv(), &single, &extras);
  CheckServer(single.server);
  Check(single.packetsize == single.tcppacketsize);

  engine::MultiOptions multi;
  int rc = engine::ParseMulti(args.argc(), args.argv(), &multi);
  Check(multi.count >= 0 && multi.count <= engine::kMaxMultiEntries);
  if (rc != 0) Check(multi.count == 0);
  for (const TestOptions& e : multi.entries) {
    CheckServer(e.server);
    Check(e.mode == 0 && e.bandwidth == 0 && e.buffersize == 0);
    Check(e.packetsize == e.tcppacketsize);
  }
}

template <typename Record>
Record FromBytes(const uint8_t* data, size_t size) {
  Record r;
  memset(&r, 0, sizeof(r));
  memcpy(&r, data, std::min(size, sizeof(r)));
  return r;
}

std::string Cut(const char* field) { return std::string(field, strnlen(field, 31)); }

// The single-form record and extras the engine reads back from `line`.
struct SingleParse {
  TestOptions options;
  engine::EngineExtras extras;
  explicit SingleParse(const launcher::CommandLine& line) {
    Check(line.text.size() < launcher::kSingleLogCapacity);
    memset(&options, 0, sizeof(options));
    Argv args(line.words);
    Check(engine::ParseSingle(args.argc(), args.argv(), &options, &extras) == 0);
  }
};

void SingleRoundTrip(const uint8_t* data, size_t size) {
  TestOptions in = FromBytes<TestOptions>(data, size);
  SingleParse parsed(launcher::SingleCommand("/data/app/lib", in));
  const TestOptions& out = parsed.options;
  Check(std::string(out.server) == Cut(in.server));
  Check(out.port == in.port && out.time == in.time &&
        out.nodataflowtimeout == in.nodataflowtimeout && out.tcpwinsize == in.tcpwinsize &&
        out.threadcount == in.threadcount && out.packetsize == in.packetsize &&
        out.tcppacketsize == in.packetsize && out.mode == in.mode && out.protocal == in.protocal &&
        out.type == in.type);
  Check(out.bandwidth == Clamp32(in.bandwidth));
}

void PulseRoundTrip(const uint8_t* data, size_t size) {
  PfmLaunchParams in = FromBytes<PfmLaunchParams>(data, size);
  SingleParse parsed(launcher::PulseCommand("/data/app/lib", in));
  const TestOptions& out = parsed.options;
  const engine::EngineExtras& extras = parsed.extras;
  Check(std::string(out.server) == Cut(in.server));
  Check(out.port == in.port && out.time == in.time &&
        out.nodataflowtimeout == in.nodataflowtimeout && out.packetsize == in.packetsize &&
        out.tcppacketsize == in.packetsize && out.mode == 3 && out.protocal == 0 &&
        out.type == in.direction && out.tcpwinsize == in.tcpwinsize);
  Check(out.bandwidth == Clamp32(in.bandwidth));
  Check(extras.valueD == in.downsample && extras.valueU == in.upsample &&
        extras.nettype == in.nettype);
}

void MultiRoundTrip(const uint8_t* data, size_t size) {
  MultiLaunchParams in = FromBytes<MultiLaunchParams>(data, size);
  launcher::CommandLine line = launcher::MultiCommand("/data/app/lib", in);
  Check(line.text.size() < launcher::kMultiLogCapacity);
  Argv args(line.words);
  engine::MultiOptions out;
  Check(engine::ParseMulti(args.argc(), args.argv(), &out) == 0);
  const uint32_t count = std::min(in.count, kMaxMultiServers);
  Check(out.count == static_cast<int>(count == 0 ? 1 : count));
  if (count == 0) return;
  Check(out.type == in.type);
  for (uint32_t i = 0; i < count; ++i) {
    const TestOptions& e = out.entries[i];
    Check(std::string(e.server) == Cut(in.servers[i].address));
    Check(e.port == in.servers[i].port && e.protocal == 1 && e.type == in.type &&
          e.time == in.time && e.nodataflowtimeout == in.nodataflowtimeout &&
          e.tcpwinsize == in.tcpwinsize && e.threadcount == in.threadcount &&
          e.packetsize == in.packetsize && e.tcppacketsize == in.packetsize);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] & 3) {
    case 0: ParseWords(data + 1, size - 1); break;
    case 1: SingleRoundTrip(data + 1, size - 1); break;
    case 2: PulseRoundTrip(data + 1, size - 1); break;
    case 3: MultiRoundTrip(data + 1, size - 1); break;
  }
  return 0;
}
