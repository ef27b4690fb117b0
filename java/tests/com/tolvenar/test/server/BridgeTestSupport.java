package com.tolvenar.test.server;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.stream.Stream;

/** Shared helpers of the udp bridge tests: result recording, process counts. */
final class BridgeTestSupport {
  private BridgeTestSupport() {}

  /** One "qoscallback" call. */
  record Qos(int state, long speed, long unit, long speed2) {}

  /** Records every result the bridge delivers; optionally throws from the callback. */
  static final class Recorder extends Checks.CallLog<Qos> implements udp.QosListener {
    private volatile boolean throwing;

    @Override
    public void onQos(int state, long speed, long unit, long speed2) {
      add(new Qos(state, speed, unit, speed2));
      if (throwing) {
        throw new IllegalStateException("listener failure (expected by the test)");
      }
    }

    void throwFromCallback(boolean on) {
      throwing = on;
    }
  }

  static int countEntries(String dir) {
    String[] names = new java.io.File(dir).list();
    return names == null ? -1 : names.length;
  }

  static int openFds() {
    return countEntries("/proc/self/fd");
  }

  static int threads() {
    return countEntries("/proc/self/task");
  }

  /** Live or zombie child processes of this JVM. */
  static long children() {
    return ProcessHandle.current().children().count();
  }

  /** Native threads of this process whose name is `name`. */
  static int threadsNamed(String name) throws IOException {
    int n = 0;
    try (Stream<Path> tasks = Files.list(Path.of("/proc/self/task"))) {
      for (Path task : (Iterable<Path>) tasks::iterator) {
        try {
          String comm = Files.readString(task.resolve("comm"), StandardCharsets.UTF_8).trim();
          if (comm.equals(name)) {
            n++;
          }
        } catch (IOException gone) {
          // the thread ended while we looked
        }
      }
    }
    return n;
  }

  static boolean processAlive(long pid) {
    return ProcessHandle.of(pid).isPresent();
  }

  static boolean mapped(String path) throws IOException {
    String real = Path.of(path).toRealPath().toString();
    return Files.readString(Path.of("/proc/self/maps")).contains(real);
  }

  static void deleteTree(Path dir) throws IOException {
    if (!Files.exists(dir)) {
      return;
    }
    try (Stream<Path> walk = Files.walk(dir)) {
      for (Path p : walk.sorted(Comparator.reverseOrder()).toList()) {
        Files.deleteIfExists(p);
      }
    }
  }
}
