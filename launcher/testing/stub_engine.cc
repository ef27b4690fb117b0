// A stand-in engine for the launcher and bridge tests. Installed by a test
// as "<dir>/libvarnokex.so" (a copy or symlink); it
//   1. writes its argument words, one per line, to "<dir>/argv.txt", and
//      each followed by a zero byte to "<dir>/argv.bin" (words that hold
//      newlines survive there),
//   2. writes its process id to "<dir>/pid.txt" (atomically, by rename),
//   3. plays "<dir>/script.txt" line by line, if that file exists:
//        out TEXT     print TEXT and a newline on standard output, flush
//        raw TEXT     print TEXT without a newline, flush
//        flood N      print N bytes 'x' without a newline, flush
//        mark NAME    create the file "<dir>/NAME" (after what came before
//                     it was flushed)
//        sleep MS     sleep MS milliseconds
//        closeout     close standard output and go on
//        crash        die by SIGSEGV
//        hang         sleep until killed
//        exit N       exit with status N
//      and exits with status 0 at the end of the script.
// <dir> is the directory part of argv[0], which the launcher passes as the
// full path it started.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string DirOf(const char* path) {
  std::string p = path;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

void WriteFileAtomically(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << content;
  }
  rename(tmp.c_str(), path.c_str());
}

void Play(const std::string& script_path) {
  std::ifstream script(script_path);
  std::string line;
  while (std::getline(script, line)) {
    size_t space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "out" || verb == "raw") {
      fputs(arg.c_str(), stdout);
      if (verb == "out") fputc('\n', stdout);
      fflush(stdout);
    } else if (verb == "flood") {
      std::string chunk(65536, 'x');
      for (long left = atol(arg.c_str()); left > 0; left -= static_cast<long>(chunk.size())) {
        fwrite(chunk.data(), 1, std::min<size_t>(chunk.size(), static_cast<size_t>(left)), stdout);
      }
      fflush(stdout);
    } else if (verb == "mark") {
      std::ofstream(DirOf(script_path.c_str()) + "/" + arg) << "1";
    } else if (verb == "sleep") {
      usleep(static_cast<useconds_t>(atoi(arg.c_str())) * 1000);
    } else if (verb == "closeout") {
      fclose(stdout);
    } else if (verb == "crash") {
      signal(SIGSEGV, SIG_DFL);
      raise(SIGSEGV);
    } else if (verb == "hang") {
      for (;;) pause();
    } else if (verb == "exit") {
      exit(atoi(arg.c_str()));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = DirOf(argv[0]);
  std::string words;
  std::string zero_ended;
  for (int i = 0; i < argc; ++i) {
    words += std::string(argv[i]) + "\n";
    zero_ended += std::string(argv[i]) + '\0';
  }
  WriteFileAtomically(dir + "/argv.txt", words);
  WriteFileAtomically(dir + "/argv.bin", zero_ended);
  WriteFileAtomically(dir + "/pid.txt", std::to_string(getpid()) + "\n");
  Play(dir + "/script.txt");
  return 0;
}
