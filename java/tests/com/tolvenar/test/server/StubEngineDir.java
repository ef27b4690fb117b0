package com.tolvenar.test.server;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

/**
 * A temporary directory with the stub engine installed as "libvarnokex.so" (see
 * launcher/testing/stub_engine.cc): it records its argument words and process id and plays a
 * script.
 */
final class StubEngineDir implements AutoCloseable {
  final Path dir;

  StubEngineDir(String stubEngine) throws IOException {
    dir = Files.createTempDirectory("varno-jstub-");
    Files.createSymbolicLink(dir.resolve("libvarnokex.so"), Path.of(stubEngine));
  }

  String path() {
    return dir.toString();
  }

  void script(String... commands) throws IOException {
    Files.write(dir.resolve("script.txt"), List.of(commands), StandardCharsets.UTF_8);
  }

  List<String> argv() throws IOException {
    Path p = dir.resolve("argv.txt");
    return Files.exists(p) ? Files.readAllLines(p, StandardCharsets.UTF_8) : List.of();
  }

  /** The stub's process id once it has started; 0 after timeoutMs. */
  long waitForPid(long timeoutMs) throws IOException, InterruptedException {
    long deadline = System.currentTimeMillis() + timeoutMs;
    Path p = dir.resolve("pid.txt");
    do {
      if (Files.exists(p)) {
        String text = Files.readString(p).trim();
        if (!text.isEmpty()) {
          return Long.parseLong(text);
        }
      }
      Thread.sleep(2);
    } while (System.currentTimeMillis() < deadline);
    return 0;
  }

  void clearRun() throws IOException {
    Files.deleteIfExists(dir.resolve("argv.txt"));
    Files.deleteIfExists(dir.resolve("pid.txt"));
  }

  @Override
  public void close() throws IOException {
    BridgeTestSupport.deleteTree(dir);
  }
}
