// A temporary directory holding the stub engine as "libvarnokex.so", for
// tests of the launcher and the bridge. One per test; not thread-safe.
#ifndef VARNO_LAUNCHER_TESTING_STUB_DIR_H_
#define VARNO_LAUNCHER_TESTING_STUB_DIR_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace varno_testing {

class StubDir {
 public:
  // Creates the directory under $TMPDIR or /tmp (testing/temp_dir.h); it
  // is removed with everything in it when the object goes away.
  StubDir();
  StubDir(const StubDir&) = delete;
  StubDir& operator=(const StubDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes the stub's script (see stub_engine.cc), one command per entry.
  void WriteScript(const std::vector<std::string>& commands) const;
  // The argument words of the stub's last start, exactly (a word may hold
  // blanks and newlines); empty when it never ran.
  std::vector<std::string> ReadArgv() const;
  // The process id of the stub's last start; waits up to `timeout_ms` for
  // it to appear. 0 when it did not.
  pid_t WaitForPid(int timeout_ms) const;
  // Forgets the last start (removes argv.txt, argv.bin and pid.txt).
  void ClearRun() const;

 private:
  TempDir dir_;
  std::string path_;
};

// True while a process with this id exists (a zombie counts as existing).
bool ProcessExists(pid_t pid);

// Number of live or zombie children of this process.
int CountChildren();

}  // namespace varno_testing

#endif  // VARNO_LAUNCHER_TESTING_STUB_DIR_H_
