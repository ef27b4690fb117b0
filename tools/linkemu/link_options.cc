/*
 * Turns the words of a command line into a LinkOptions, one DirectionParams for each way plus the
 * run settings. ParseLinkOptions puts a preset's words ahead of the caller's and walks the joined
 * list once, so presets go through the same parsing as typed options. Each word is tried first as
 * a link option, through SetLinkOption and its table of setters, and then as a run option. Errors
 * travel back as text, with an empty string for success. Queue limits nobody set are filled in
 * last, because they depend on the final delays of both directions.
 */
#include "tools/linkemu/link_options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>

namespace linkemu {

// The defaults quoted here are plain text, so a change to one in the code has to be repeated by
// hand: the burst of 1500, for instance, is DirectionParams::burstBytes.
const char kLinkUsage[] =
    "usage: varno-linkemu [OPTIONS]          emulate a link between two new network namespaces\n"
    "       varno-linkemu truth LOG [--proto tcp|udp] [--port N] [--min-payload BYTES]\n"
    "\n"
    "Link options (plain: both directions; --up-X / --down-X: client to server / back):\n"
    "  --delay MS            one-way delay\n"
    "  --jitter MS           uniform: +-MS; normal: standard deviation MS\n"
    "  --jitter-shape uniform|normal\n"
    "  --reorder             let jitter reorder packets (default: keep their order)\n"
    "  --loss PCT[:BURST]    random loss, or bursty (Gilbert-Elliott, mean BURST packets)\n"
    "  --rate RATE|S:RATE,.. bottleneck rate (k/M/G bit/s), or steps at S seconds\n"
    "  --burst BYTES         token bucket depth (default 1500)\n"
    "  --queue MS            drop what would wait longer at the bottleneck (default: one\n"
    "                        round trip, the two delays together, at least 20 ms)\n"
    "  --overhead BYTES      counted per packet against the rate (default 0)\n"
    "  --bottleneck first|last  the rate and queue before the delay (default) or after it\n"
    "  --preset NAME         lte, 3g, wifi-lossy, bufferbloat (applied before the other\n"
    "                        options)\n"
    "Run options:\n"
    "  --name PREFIX         namespaces PREFIX-c and PREFIX-s (default vlink<pid>)\n"
    "  --log-dir DIR         per-packet logs DIR/up.log and DIR/down.log\n"
    "  --seed N              loss and jitter seed (default 1)\n"
    "  --exit-after SECS     stop by itself\n"
    "  --realtime            real-time priority for the link's threads (idle machines only:\n"
    "                        they stay awake up to 0.3 ms before each departure)\n"
    "  --version             show the version\n"
    "SIGUSR1 restarts the rate steps' clock. Client 10.78.0.1, server 10.78.0.2.\n"
    "Exit status: 0; 1 failure; 2 bad options; 3 this machine refuses network namespaces\n"
    "or TUN devices (no root, no capability, no TUN driver, no ip tool).\n";

// Each preset's words are ordinary options that PresetWords splits at white space, so a value in
// them cannot contain a space. Delays are one way: `--delay 25` is the 50 ms RTT of the
// description.
const std::vector<LinkPreset>& LinkPresets() {
  static const std::vector<LinkPreset> presets = {
      {"lte", "LTE: 50/20 Mbit/s down/up, 50 ms RTT, +-2 ms jitter, 0.1 % loss",
       "--down-rate 50M --up-rate 20M --delay 25 --jitter 2 --loss 0.1"},
      {"3g", "3G: 4/1 Mbit/s down/up, 150 ms RTT, 5 ms normal jitter, 1 % loss",
       "--down-rate 4M --up-rate 1M --delay 75 --jitter 5 --jitter-shape normal --loss 1"},
      {"wifi-lossy", "lossy Wi-Fi: 30 Mbit/s, 10 ms RTT, +-3 ms jitter, 2 % loss in bursts of 3",
       "--rate 30M --delay 5 --jitter 3 --loss 2:3"},
      {"bufferbloat", "LTE rates behind a deep queue: 50/20 Mbit/s down/up, 50 ms RTT, 500 ms queue",
       "--down-rate 50M --up-rate 20M --delay 25 --queue 500"},
  };
  return presets;
}

// An empty result means an unknown name to ParseLinkOptions, so a preset needs at least one word.
std::vector<std::string> PresetWords(const std::string& name) {
  for (const LinkPreset& p : LinkPresets()) {
    if (name != p.name) continue;
    std::vector<std::string> words;
    std::stringstream in(p.words);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
  }
  return {};
}

namespace {

// Takes fractions, so "0.3" gives 300000 ns. The whole text must be a number.
bool ParseMs(const std::string& text, int64_t* ns) {
  char* end = nullptr;
  const double ms = std::strtod(text.c_str(), &end);
  // Written as !(ms >= 0) so that NaN, which fails every comparison, is refused along with
  // negative values. The upper limit of 1e6 ms keeps the result at 1e12 ns or less, far within
  // int64_t.
  if (end == text.c_str() || *end != '\0' || !(ms >= 0) || ms > 1e6) return false;
  *ns = std::llround(ms * 1e6);
  return true;
}

// Decimal digits only: "0x10" stops at the x and is refused, as is "10k". `*out` is left alone on
// failure.
bool ParseCount(const std::string& text, int64_t* out, int64_t max) {
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || v < 0 || v > max) return false;
  *out = v;
  return true;
}

using Setter = std::function<std::string(const std::string&, DirectionParams*)>;

// Keys are option names without "--" and without a direction prefix, which SetLinkOption strips. A
// setter changes one direction and returns an empty string or the error to show. An option added
// here gets its --up- and --down- forms for free.
const std::map<std::string, Setter>& Setters() {
  static const std::map<std::string, Setter> setters = {
      {"delay",
       [](const std::string& v, DirectionParams* d) {
         return ParseMs(v, &d->delayNs) ? "" : "bad delay: " + v;
       }},
      {"jitter",
       [](const std::string& v, DirectionParams* d) {
         return ParseMs(v, &d->jitterNs) ? "" : "bad jitter: " + v;
       }},
      {"jitter-shape",
       [](const std::string& v, DirectionParams* d) -> std::string {
         if (v == "uniform")
           d->jitterShape = JitterShape::kUniform;
         else if (v == "normal")
           d->jitterShape = JitterShape::kNormal;
         else
           return "jitter shape is uniform or normal: " + v;
         return "";
       }},
      {"loss", [](const std::string& v, DirectionParams* d) { return ParseLoss(v, &d->loss); }},
      {"bottleneck",
       [](const std::string& v, DirectionParams* d) -> std::string {
         if (v != "first" && v != "last") return "bottleneck is first or last: " + v;
         d->bottleneckLast = v == "last";
         return "";
       }},
      {"rate", [](const std::string& v, DirectionParams* d) { return ParseSchedule(v, &d->rate); }},
      {"burst",
       [](const std::string& v, DirectionParams* d) {
         // Zero passes ParseCount but is refused here, after it has been stored; the error ends
         // the parsing.
         return ParseCount(v, &d->burstBytes, 1 << 30) && d->burstBytes > 0 ? ""
                                                                            : "bad burst: " + v;
       }},
      {"queue",
       [](const std::string& v, DirectionParams* d) {
         return ParseMs(v, &d->queueLimitNs) ? "" : "bad queue: " + v;
       }},
      {"overhead",
       [](const std::string& v, DirectionParams* d) {
         // Parsed into 64 bits first because the field is an int; the limit of 1000 makes the cast
         // exact.
         int64_t n = 0;
         if (!ParseCount(v, &n, 1000)) return "bad overhead: " + v;
         d->overheadBytes = static_cast<int>(n);
         return std::string();
       }},
  };
  return setters;
}

// One link option (without its "--"), for the directions its prefix names.
// Returns true when `key` is a link option; `*error` tells a bad value.
bool SetLinkOption(const std::string& key, const std::string* value, LinkOptions* out,
                   std::string* error, bool* usedValue) {
  // "up-delay" becomes base "delay" with only `up` as target, while plain "delay" sets both. The
  // full key is kept for the error message.
  std::string base = key;
  std::vector<DirectionParams*> targets = {&out->up, &out->down};
  if (key.rfind("up-", 0) == 0) {
    base = key.substr(3);
    targets = {&out->up};
  } else if (key.rfind("down-", 0) == 0) {
    base = key.substr(5);
    targets = {&out->down};
  }
  *usedValue = false;
  // The one link option without a value, so it is handled before the table and leaves `*usedValue`
  // false; otherwise the caller would skip the next option.
  if (base == "reorder") {
    for (DirectionParams* d : targets) d->reorder = true;
    return true;
  }
  auto it = Setters().find(base);
  if (it == Setters().end()) return false;
  // Still returns true: the option is known, and false would send the caller on to the run
  // options.
  if (value == nullptr) {
    *error = "--" + key + " needs a value";
    return true;
  }
  *usedValue = true;
  for (DirectionParams* d : targets) {
    *error = it->second(*value, d);
    if (!error->empty()) return true;
  }
  return true;
}

}  // namespace

// On an error `out` stays partly set, possibly with the -1 marks below, so its contents count only
// when the result is empty.
std::string ParseLinkOptions(const std::vector<std::string>& args, LinkOptions* out) {
  // Unset until an option sets it; then one round trip (below).
  out->up.queueLimitNs = out->down.queueLimitNs = -1;
  std::vector<std::string> words;
  // The preset first, so that the options given beside it change it.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--preset") continue;
    if (i + 1 >= args.size()) return "--preset needs a name";
    // Assigned, not appended: with several presets the last one's words replace the earlier ones,
    // though each name must be known.
    words = PresetWords(args[i + 1]);
    if (words.empty()) return "unknown link preset: " + args[i + 1];
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--preset") {
      // Skips the name too, which the first pass has made sure is there.
      ++i;
      continue;
    }
    // Later words win: `--delay 40 --preset lte` ends with a delay of 40 ms, not 25, and keeps the
    // preset's rates.
    words.push_back(args[i]);
  }
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Only a candidate: flags leave the next word to be read as an option of its own.
    const std::string* value = i + 1 < words.size() ? &words[i + 1] : nullptr;
    if (w == "-h" || w == "--help" || w == "--realtime") {
      (w == "--realtime" ? out->realtime : out->help) = true;
      continue;
    }
    if (w.rfind("--", 0) != 0) return "unexpected argument: " + w;
    const std::string key = w.substr(2);
    std::string error;
    bool used = false;
    if (SetLinkOption(key, value, out, &error, &used)) {
      if (!error.empty()) return error;
      i += used ? 1 : 0;
      continue;
    }
    // The remaining options all take a value, which the ++i at the end of the loop steps over.
    if (value == nullptr) return w + " needs a value";
    int64_t n = 0;
    if (key == "name") {
      out->name = *value;
    } else if (key == "log-dir") {
      out->logDir = *value;
    } else if (key == "seed") {
      if (!ParseCount(*value, &n, INT64_MAX)) return "bad seed: " + *value;
      out->seed = static_cast<uint64_t>(n);
    } else if (key == "exit-after") {
      if (!ParseCount(*value, &n, 86400)) return "bad --exit-after: " + *value;
      out->exitAfterSecs = static_cast<int>(n);
    } else {
      return "unknown option: " + w;
    }
    ++i;
  }
  // The queue a router is commonly given: one round trip at the rate, so
  // that a single flow can keep the link busy through a halving of its
  // window, and a probe beyond that overflows it.
  const int64_t roundTrip = std::max(kMinQueueNs, out->up.delayNs + out->down.delayNs);
  // ParseMs never gives a negative limit, so -1 can only mean unset and an explicit `--queue 0`
  // stays 0. With `--preset lte --delay 40` both queues become 80 ms; bufferbloat keeps its own
  // 500 ms.
  for (DirectionParams* d : {&out->up, &out->down})
    if (d->queueLimitNs < 0) d->queueLimitNs = roundTrip;
  // Namespace names: "ip netns" takes up to 255 characters; ours stay short.
  if (out->name.size() > 40) return "--name is too long";
  return "";
}

}  // namespace linkemu
