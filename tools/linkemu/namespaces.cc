#include "tools/linkemu/namespaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace linkemu {

namespace {

// posix_spawn in RunTool does not search PATH, so the usual full paths are tried first.
std::string IpTool() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(path, X_OK) == 0) return path;
  return "ip";
}

// Enters a namespace on the calling thread and returns to the original one
// when it goes out of scope.
class InNamespace {
 public:
  explicit InNamespace(const std::string& ns) {
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (!ok_) {
      errno_ = errno;
      error_ = std::strerror(errno_);
    }
    if (fd >= 0) close(fd);
  }
  ~InNamespace() {
    if (ok_) setns(home_, CLONE_NEWNET);
    if (home_ >= 0) close(home_);
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  int errorNumber() const { return errno_; }

 private:
  int home_ = -1;
  bool ok_ = false;
  int errno_ = 0;
  std::string error_;
};

// A permission refused: what a machine that does not let us do this says.
bool Forbidden(int err) { return err == EPERM || err == EACCES; }

bool SetAddress(int sock, const char* ifname, unsigned long request, const char* address) {
  ifreq ifr{};
  // Copying at most IFNAMSIZ - 1 bytes into the zeroed struct keeps the name terminated.
  strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, address, &sin.sin_addr);
  memcpy(&ifr.ifr_addr, &sin, sizeof(sin));
  return ioctl(sock, request, &ifr) == 0;
}

bool SetUp(int sock, const char* ifname) {
  ifreq ifr{};
  strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  // Reads the current flags first, so that setting the new ones leaves the others as they were.
  if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  return ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
}

}  // namespace

int RunTool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

LinkNamespaces::~LinkNamespaces() {
  for (auto it = created_.rbegin(); it != created_.rend(); ++it)
    RunTool({IpTool(), "netns", "del", *it});
}

bool LinkNamespaces::Create(SetupError* error) {
  for (const std::string& ns : {client_, server_}) {
    // "ip netns add" fails alike for a name in use and for a machine that
    // refuses namespaces; a name in use is ours to report, not a refusal.
    if (access(("/run/netns/" + ns).c_str(), F_OK) == 0) {
      *error = {"network namespace " + ns + " already exists (left by an earlier run?)", false};
      return false;
    }
    const int status = RunTool({IpTool(), "netns", "add", ns});
    if (status != 0) {
      *error = {status < 0 ? "cannot run " + IpTool() + " (iproute2 installed?)"
                           : "cannot create network namespace " + ns +
                                 " (needs root; namespaces allowed?)",
                true};
      return false;
    }
    created_.push_back(ns);
  }
  return true;
}

int OpenTunIn(const std::string& ns, const char* local, const char* peer, SetupError* error) {
  InNamespace in(ns);
  if (!in.ok()) {
    *error = {"cannot enter namespace " + ns + ": " + in.error(), Forbidden(in.errorNumber())};
    return -1;
  }
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // No device node or no driver behind it: this machine has no TUN.
    const int err = errno;
    *error = {std::string("cannot open /dev/net/tun: ") + std::strerror(err),
              Forbidden(err) || err == ENOENT || err == ENODEV || err == ENXIO};
    return -1;
  }
  ifreq ifr{};
  strncpy(ifr.ifr_name, kDeviceName, IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    const int err = errno;
    *error = {std::string("cannot create the TUN device: ") + std::strerror(err), Forbidden(err)};
    close(fd);
    return -1;
  }
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool ok = sock >= 0;
  ok = ok && SetAddress(sock, kDeviceName, SIOCSIFADDR, local);
  ok = ok && SetAddress(sock, kDeviceName, SIOCSIFDSTADDR, peer);
  if (ok) {
    // Room for bursts while the emulator's thread is not scheduled: what
    // overflows here is lost before the emulator sees it (see TunDrops).
    ifreq q{};
    strncpy(q.ifr_name, kDeviceName, IFNAMSIZ - 1);
    q.ifr_qlen = 10000;
    ok = ioctl(sock, SIOCSIFTXQLEN, &q) == 0;
  }
  ok = ok && SetUp(sock, kDeviceName) && SetUp(sock, "lo");
  if (!ok) *error = {std::string("cannot set up the TUN device: ") + std::strerror(errno), false};
  if (sock >= 0) close(sock);
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

long long TunDrops(const std::string& ns) {
  InNamespace in(ns);
  if (!in.ok()) return -1;
  // The thread-self path follows the calling thread's namespace; /proc/net would show that of the
  // process's main thread.
  std::ifstream dev("/proc/thread-self/net/dev");
  std::string line;
  while (std::getline(dev, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != kDeviceName) continue;
    // Receive: bytes packets errs drop fifo frame compressed multicast;
    // transmit: bytes packets errs drop ...
    std::istringstream fields(line.substr(colon + 1));
    // Eight receive fields come first, so transmit drops, the fourth transmit field, are at index
    // 8 + 3 = 11.
    long long v[12] = {};
    for (long long& x : v) fields >> x;
    return v[11];
  }
  return -1;
}

}  // namespace linkemu
