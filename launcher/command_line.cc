/*
 * Turns launch records into the engine's argument list and the text to be logged. Each command
 * function starts a builder with the engine's path, appends options in a fixed order and ends with
 * Finish, which joins the words and hands them over. Text fields from the records go through a
 * bounded copy first. No state outlives a call.
 */
#include "launcher/command_line.h"

#include <algorithm>
#include <cstring>

namespace launcher {
namespace {

constexpr char kEngineFile[] = "/libvarnokex.so";

// A fixed text field of `capacity` bytes: the characters before its end
// mark, at most capacity - 1 of them, so a field without an end mark never
// reads past the record.
std::string FieldText(const char* field, size_t capacity) {
  return std::string(field, strnlen(field, capacity - 1));
}

class Builder {
 public:
  explicit Builder(const char* dir) {
    // A null dir counts as empty, which gives the path "/libvarnokex.so".
    words_.push_back(std::string(dir != nullptr ? dir : "") + kEngineFile);
  }
  Builder& Word(const std::string& word) {
    words_.push_back(word);
    return *this;
  }
  Builder& Option(const char* name, const std::string& value) { return Word(name).Word(value); }
  // A literal 0 lands here too: converting it to long long ranks above building a string from a
  // null pointer.
  Builder& Option(const char* name, long long value) { return Option(name, std::to_string(value)); }

  CommandLine Finish(size_t log_capacity, bool trailing_blank) {
    CommandLine line;
    for (size_t i = 0; i < words_.size(); ++i) {
      if (i > 0) line.text += ' ';
      line.text += words_[i];
    }
    if (trailing_blank) line.text += ' ';
    // A capacity of 1024 leaves 1023 characters. The capacity must be at least 1, since 0 - 1
    // would wrap. The cut may drop the trailing blank but leaves the words whole.
    if (line.text.size() > log_capacity - 1) line.text.resize(log_capacity - 1);
    // Moving must come after the join above; it empties the builder, so Finish is good for one
    // call.
    line.words = std::move(words_);
    return line;
  }

 private:
  std::vector<std::string> words_;
};

}  // namespace

CommandLine SingleCommand(const char* dir, const TestOptions& o) {
  return Builder(dir)
      .Option("-s", FieldText(o.server, sizeof(o.server)))
      .Option("-p", o.port)
      .Option("-t", o.time)
      .Option("-n", o.nodataflowtimeout)
      .Option("-w", o.tcpwinsize)
      .Option("-P", o.threadcount)
      .Option("-l", o.packetsize)
      .Option("-m", o.mode)
      .Option("-u", o.protocal)
      .Option("-d", o.type)
      .Option("-b", static_cast<long long>(o.bandwidth))
      .Finish(kSingleLogCapacity, false);
}

CommandLine PulseCommand(const char* dir, const PfmLaunchParams& p) {
  return Builder(dir)
      .Option("-s", FieldText(p.server, sizeof(p.server)))
      .Option("-p", p.port)
      .Option("-t", p.time)
      .Option("-n", p.nodataflowtimeout)
      .Option("-l", p.packetsize)
      .Option("-m", 3)
      .Option("-u", 0)
      .Option("-d", p.direction)
      .Option("-b", static_cast<long long>(p.bandwidth))
      .Option("-w", p.tcpwinsize)
      .Option("-D", p.downsample)
      .Option("-U", p.upsample)
      .Option("-T", p.nettype)
      .Finish(kSingleLogCapacity, false);
}

CommandLine MultiCommand(const char* dir, const MultiLaunchParams& m) {
  Builder b(dir);
  b.Option("-type", m.type)
      .Word("-public")
      .Option("-t", m.time)
      .Option("-n", m.nodataflowtimeout)
      .Option("-w", m.tcpwinsize)
      .Option("-P", m.threadcount)
      .Option("-l", m.packetsize);
  // The array holds ten entries; a larger count must not read past it.
  const uint32_t count = std::min(m.count, kMaxMultiServers);
  for (uint32_t i = 0; i < count; ++i) {
    const MultiServerEntry& server = m.servers[i];
    // The index starts at 0: two servers give "-multi 0 -s A -p 1 -multi 1 -s B -p 2", and a count
    // of 0 adds no group.
    b.Option("-multi", i)
        .Option("-s", FieldText(server.address, sizeof(server.address)))
        .Option("-p", server.port);
  }
  return b.Finish(kMultiLogCapacity, true);
}

}  // namespace launcher
