// The two network namespaces of one emulated link and the TUN device the
// emulator holds in each. Both devices' descriptors stay with the emulator,
// so the link is a wire of our own between the namespaces: no forwarding,
// no qdisc of the router kind, nothing the kernel adds.
//
//   client namespace            emulator process             server namespace
//   lk0 10.78.0.1 ◀── fd ──▶ [up: delay line]   ──▶ fd ──▶ lk0 10.78.0.2
//                            [down: delay line] ◀──
//
// Namespaces are made and removed with the system's `ip` tool (started from
// an argument list, no shell). Only the main thread calls these, before any
// other thread starts (a namespace is entered by the calling thread).
#ifndef VARNO_TOOLS_LINKEMU_NAMESPACES_H_
#define VARNO_TOOLS_LINKEMU_NAMESPACES_H_

#include <string>
#include <vector>

namespace linkemu {

constexpr char kClientAddress[] = "10.78.0.1";
constexpr char kServerAddress[] = "10.78.0.2";
constexpr char kDeviceName[] = "lk0";

// Why a link could not be set up. `refused`: this machine does not allow
// what the link needs (creating network namespaces, a TUN device: no root,
// a container without the capability, no TUN driver, no `ip` tool), which a
// caller may report as a skip; otherwise something is wrong here (a
// namespace of that name left behind, a device that would not configure).
struct SetupError {
  std::string text;  // empty: no error
  bool refused = false;
};

// Runs a tool to its end; its exit status, or -1 when it could not start.
// Its output goes to the emulator's standard error.
int RunTool(const std::vector<std::string>& argv);

// Owns the namespaces it created; removes them on destruction.
class LinkNamespaces {
 public:
  explicit LinkNamespaces(const std::string& prefix)
      : client_(prefix + "-c"), server_(prefix + "-s") {}
  ~LinkNamespaces();
  LinkNamespaces(const LinkNamespaces&) = delete;
  LinkNamespaces& operator=(const LinkNamespaces&) = delete;

  // Creates both; false with `*error` set when it could not.
  bool Create(SetupError* error);
  const std::string& client() const { return client_; }
  const std::string& server() const { return server_; }

 private:
  std::string client_, server_;
  std::vector<std::string> created_;
};

// Creates the TUN device kDeviceName in namespace `ns` with address `local`
// and point-to-point peer `peer`, up, and the namespace's loopback up.
// Returns its non-blocking descriptor, or -1 with `*error` set.
int OpenTunIn(const std::string& ns, const char* local, const char* peer, SetupError* error);

// Packets the kernel dropped on the device in `ns` before the emulator read
// them (its transmit drops); -1 when unknown.
long long TunDrops(const std::string& ns);

}  // namespace linkemu

#endif  // VARNO_TOOLS_LINKEMU_NAMESPACES_H_
