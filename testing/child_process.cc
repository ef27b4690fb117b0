/*
 * Runs one child at a time and learns of its exit by polling waitpid. A captured child gets two
 * pipes, each drained by a thread in Pump, which collects output under the mutex and wakes
 * WaitForLine; a logged child writes straight to its file and needs no threads. Whichever method
 * reaps the child records that through Reaped, after which its pid is neither signalled nor waited
 * for again, since the system may reuse it. The pid and status fields have no lock and belong to
 * the owner thread.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace varno_testing {

int64_t WallMs() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

ChildProcess::~ChildProcess() {
  // The child is ended before the join, because the readers return only when the write ends of
  // their pipes are closed.
  Stop(stop_grace_ms_);
  JoinReaders();
}

bool ChildProcess::Start(const std::vector<std::string>& argv) { return Spawn(argv, nullptr); }

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& log_path) {
  return Spawn(argv, &log_path);
}

bool ChildProcess::Spawn(const std::vector<std::string>& argv, const std::string* log_path) {
  if ((pid_ > 0 && !reaped_) || argv.empty()) return false;
  // Running() and Stop() reap without joining, so an earlier child's readers may still be
  // joinable; assigning over a joinable std::thread terminates the program.
  JoinReaders();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    err_.clear();
    out_closed_ = false;
    out_closed_ms_ = 0;
  }
  pid_ = -1;
  status_ = -1;
  reaped_ = false;
  end_ms_ = 0;
  // Built before the fork, so the child branch below allocates nothing.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  start_ms_ = WallMs();

  if (log_path != nullptr) {
    stop_grace_ms_ = 5000;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      int fd = open(log_path->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      int null_in = open("/dev/null", O_RDONLY);
      if (null_in >= 0) dup2(null_in, 0);
      execv(args[0], args.data());
      // _exit skips the exit handlers and stdio buffers copied from the test. Start has already
      // returned true, so a failed exec shows only as exit code 127.
      _exit(127);
    }
    pid_ = pid;
    return true;
  }

  stop_grace_ms_ = 0;
  int out[2], err[2];
  // Close-on-exec keeps these ends out of children started elsewhere, where an inherited write end
  // would hold off end of file.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  // The readers start even when the spawn failed: they meet end of file at once, close the read
  // ends and mark the output closed.
  out_reader_ = std::thread([this, fd = out[0]] { Pump(fd, true); });
  err_reader_ = std::thread([this, fd = err[0]] { Pump(fd, false); });
  return pid_ > 0;
}

void ChildProcess::Reaped(int status) {
  status_ = status;
  reaped_ = true;
  end_ms_ = WallMs();
}

bool ChildProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    Reaped(status);
    return false;
  }
  return true;
}

void ChildProcess::Signal(int signo) {
  if (pid_ > 0 && !reaped_) kill(pid_, signo);
}

int ChildProcess::Wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!reaped_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      Reaped(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      Reaped(status);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  JoinReaders();
  // This is the raw wait status: exit code 3 comes back as 768, so callers need WIFEXITED and
  // WEXITSTATUS.
  return status_;
}

void ChildProcess::Stop(int grace_ms) {
  if (pid_ <= 0 || reaped_) return;
  int status = 0;
  if (grace_ms <= 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    Reaped(status);
    return;
  }
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Reaped(status);
}

Line ChildProcess::WaitForLine(const std::function<bool(const std::string&)>& pred,
                               int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  Line found{0, ""};
  // Each wake-up rescans from the first line, so a line read before this call counts too. `pred`
  // runs with the mutex held and must not call lines() or errText(). Closed output ends the wait
  // early.
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const Line& l : lines_) {
      if (pred(l.text)) {
        found = l;
        return true;
      }
    }
    return out_closed_;
  });
  return found;
}

std::vector<Line> ChildProcess::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string ChildProcess::errText() {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

void ChildProcess::JoinReaders() {
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void ChildProcess::Pump(int fd, bool is_out) {
  std::string partial;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
    int64_t now = WallMs();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!is_out) {
      err_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // A read may end inside a line, so the rest is kept for the next one: "ab\nc" then "d\n" gives
    // "ab" and "cd", the second stamped with the second read's time.
    partial.append(buffer, static_cast<size_t>(n));
    size_t eol;
    while ((eol = partial.find('\n')) != std::string::npos) {
      lines_.push_back({now, partial.substr(0, eol)});
      partial.erase(0, eol + 1);
    }
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  if (is_out) {
    out_closed_ = true;
    out_closed_ms_ = WallMs();
  }
  changed_.notify_all();
}

}  // namespace varno_testing
