// The few services that differ between an Android device and a Linux host.
// Every function here may be called from any thread.
#ifndef VARNO_PLATFORM_PLATFORM_H_
#define VARNO_PLATFORM_PLATFORM_H_

#include <string>

namespace platform {

// Android log priority "debug", the only priority the system writes.
constexpr int kLogDebug = 3;

// Writes one line to the Android log under `tag`. On a Linux host the line
// goes to standard error (never to standard output, which carries the
// engine's result lines).
void AndroidLogWrite(int priority, const char* tag, const char* text);

// Host builds only: whether the Android log stand-in writes to standard
// error (on by default). A host program that runs the engine in-process and
// draws its own screen turns it off; the log files are still written.
void SetHostLogToStderr(bool enabled);

// The shared-storage directory, always ending in '/'. "/sdcard/" on the
// device; a directory chosen at build time on a host.
std::string StorageDir();

// Host tests only: points the storage directory elsewhere (must end in '/').
// Not for production code; the device's directory is fixed.
void SetStorageDirForTesting(const std::string& dir);

}  // namespace platform

#endif  // VARNO_PLATFORM_PLATFORM_H_
