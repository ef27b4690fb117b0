/*
 * Turns command-line arguments into test options, in either a single-test form of two-character
 * options or a form that fills several entries. IsMultiForm tells which form is present by looking
 * for its marker option. Both parsers write straight into the caller's structures and share the
 * same number and server-text handling, so malformed numbers become 0 or a leading part rather
 * than an error. Values set before a failure stay set.
 */
#include "engine/config/command_line.h"

#include <cctype>
#include <climits>
#include <cstring>

#include "logging/ts_print.h"

namespace engine {

// Reads optional white space, a sign and digits, and stops at the first other character: "12ab"
// gives 12, while "ab" and null give 0.
int32_t ParseDecimal(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = (*p == '-');
    ++p;
  }
  // Accumulate in 64 bits and saturate, so any digit run stays defined.
  int64_t value = 0;
  // The negative limit is 2147483648, one more than the positive, so INT32_MIN can be reached. For
  // "-2147483649" the value is cut to 2147483648 and negated, which fits again.
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p - '0');
    if (value > limit) value = limit;
    ++p;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

bool IsMultiForm(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && strcmp(argv[i], "-multi") == 0) return true;
  }
  return false;
}

namespace {

// Copies a server text of at most 31 characters; longer ones are refused so
// that a cut address never points the test at a different host.
void SetServer(char (&server)[32], const char* value) {
  // Looks at no more than 32 characters. A result of 32 means there is no room for the terminator,
  // and the old server text is kept.
  size_t length = strnlen(value, sizeof(server));
  if (length >= sizeof(server)) {
    TSPrint("server too long\n");
    return;
  }
  memcpy(server, value, length);
  server[length] = '\0';
}

}  // namespace

int ParseSingle(int argc, const char* const* argv, TestOptions* o, EngineExtras* extras) {
  if (argc < 3) return 0;
  // Options and values come in pairs, so a last option without a value is ignored: with argc 4
  // only arguments 1 and 2 are read.
  for (int i = 1; i < argc - 1; i += 2) {
    const char* option = argv[i];
    const char* value = argv[i + 1];
    TSPrint("option [%s], value: %s\n", option, value);
    if (strlen(option) != 2) {
      TSPrint("option [%s] error\n", option);
      return -1;
    }
    // Case matters here: t sets the time and T the net type, p the port and P the thread count.
    switch (option[1]) {
      case 's': SetServer(o->server, value); break;
      case 'p': o->port = ParseDecimal(value); break;
      case 'u': o->protocal = ParseDecimal(value); break;
      case 'b': o->bandwidth = static_cast<int64_t>(ParseDecimal(value)); break;
      case 'd': o->type = ParseDecimal(value); break;
      case 't': o->time = ParseDecimal(value); break;
      case 'w': o->tcpwinsize = ParseDecimal(value); break;
      case 'l':
        o->packetsize = ParseDecimal(value);
        // One option sets both packet sizes, so they agree whatever the protocol.
        o->tcppacketsize = o->packetsize;
        break;
      case 'n': o->nodataflowtimeout = ParseDecimal(value); break;
      case 'm': o->mode = ParseDecimal(value); break;
      case 'P': o->threadcount = ParseDecimal(value); break;
      case 'T': extras->nettype = ParseDecimal(value); break;
      case 'D': extras->valueD = ParseDecimal(value); break;
      case 'U': extras->valueU = ParseDecimal(value); break;
      default: TSPrint("Unknow option[%s]\n", option); break;
    }
  }
  return 0;
}

int ParseMulti(int argc, const char* const* argv, MultiOptions* multi) {
  // Without further arguments the result is one entry of zeros.
  multi->count = 1;
  memset(multi->entries, 0, sizeof(multi->entries));
  if (argc < 3) return 0;

  bool is_public = false;
  int32_t captured_type = 0;
  int32_t time = 0, nodata = 0, winsize = 0, threads = 0, packetsize = 0;
  int selected = 0;

  int i = 1;
  while (i < argc - 1) {
    const char* option = argv[i];
    const char* value = argv[i + 1];
    if (strcmp(option, "-public") == 0) {
      is_public = true;
      // Entries get the type as it stood at this option, so a -type that should reach them has to
      // come before -public.
      captured_type = multi->type;
      // This option takes no value, so the next argument is examined as an option itself.
      i += 1;
      continue;
    }
    if (strcmp(option, "-type") == 0) {
      multi->type = ParseDecimal(value);
    } else if (strcmp(option, "-t") == 0) {
      time = ParseDecimal(value);
    } else if (strcmp(option, "-n") == 0) {
      nodata = ParseDecimal(value);
    } else if (strcmp(option, "-w") == 0) {
      winsize = ParseDecimal(value);
    } else if (strcmp(option, "-P") == 0) {
      threads = ParseDecimal(value);
    } else if (strcmp(option, "-l") == 0) {
      packetsize = ParseDecimal(value);
    } else if (strcmp(option, "-multi") == 0) {
      int32_t index = ParseDecimal(value);
      if (index > kMaxMultiEntries - 1) {
        TSPrint("Multi max support is: %d\n", kMaxMultiEntries);
        multi->count = 0;
        return -1;
      }
      if (index < 0) {
        // A negative index names no entry; refuse it like one above 9.
        TSPrint("Multi index error: %d\n", index);
        multi->count = 0;
        return -1;
      }
      TestOptions& e = multi->entries[index];
      // An entry is a snapshot of the settings read so far; options such as -t given later affect
      // only later entries. With "-type 3 -t 10 -public -multi 1", entry 1 gets protocal 1, type 3
      // and time 10. Repeating an index starts it afresh and clears its server and port.
      memset(&e, 0, sizeof(e));
      e.protocal = is_public ? 1 : 0;
      e.type = is_public ? captured_type : 0;
      e.time = time;
      e.tcpwinsize = winsize;
      e.packetsize = packetsize;
      e.tcppacketsize = packetsize;
      e.nodataflowtimeout = nodata;
      e.threadcount = threads;
      selected = index;
    } else if (strcmp(option, "-s") == 0) {
      // Server and port go to the entry chosen by the latest -multi, or to entry 0 before the
      // first one.
      SetServer(multi->entries[selected].server, value);
    } else if (strcmp(option, "-p") == 0) {
      multi->entries[selected].port = ParseDecimal(value);
    } else {
      TSPrint("Unknow option[%s]\n", option);
      // Moves on by one only, since it is not known whether a value follows. In "-x 5 -p 80" the 5
      // is logged as unknown too, and -p is still recognised.
      i += 1;
      continue;
    }
    i += 2;
  }
  // Derived from the entry selected last: after "-multi 1" it is 2, and entry 0 is included even
  // if it was never filled.
  multi->count = selected + 1;
  return 0;
}

}  // namespace engine
