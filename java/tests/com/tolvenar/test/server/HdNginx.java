package com.tolvenar.test.server;

import java.io.File;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/** An nginx serving one directory on a free loopback port, started and stopped by a test. */
final class HdNginx implements AutoCloseable {
  private final Path dir;
  private Process process;
  private int port;

  HdNginx() throws IOException {
    dir = Files.createTempDirectory("hdnginx");
    Files.createDirectories(dir.resolve("www"));
  }

  /** Serves a file of `size` bytes at "/" + name. */
  void writeFile(String name, long size) throws IOException {
    try (RandomAccessFile f = new RandomAccessFile(dir.resolve("www").resolve(name).toFile(), "rw")) {
      f.setLength(size);
    }
  }

  /** Starts nginx with `serverConfig` in its server block; retries when a port was taken. */
  void start(String nginx, String serverConfig) throws Exception {
    for (int attempt = 0; attempt < 5; attempt++) {
      try (ServerSocket s = new ServerSocket(0, 1, java.net.InetAddress.getLoopbackAddress())) {
        port = s.getLocalPort();
      }
      String d = dir.toString();
      String conf = "daemon off;\nmaster_process off;\nworker_processes 1;\n"
          + "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log info;\n"
          + "events { worker_connections 64; }\n"
          + "http {\n  access_log off;\n"
          + "  client_body_temp_path " + d + "/cb;\n  proxy_temp_path " + d + "/px;\n"
          + "  fastcgi_temp_path " + d + "/fc;\n  uwsgi_temp_path " + d + "/uw;\n"
          + "  scgi_temp_path " + d + "/sc;\n  default_type application/octet-stream;\n"
          + "  server {\n    listen 127.0.0.1:" + port + ";\n    root " + d + "/www;\n"
          + serverConfig + "\n  }\n}\n";
      Files.writeString(dir.resolve("nginx.conf"), conf, StandardCharsets.UTF_8);
      process = new ProcessBuilder(nginx, "-p", d, "-e", d + "/error.log", "-c",
          d + "/nginx.conf")
          .redirectErrorStream(true)
          .redirectOutput(new File(d, "nginx.out"))
          .start();
      long deadline = System.currentTimeMillis() + 15000;
      while (System.currentTimeMillis() < deadline && process.isAlive()) {
        try (Socket probe = new Socket()) {
          probe.connect(new InetSocketAddress("127.0.0.1", port), 200);
          return;
        } catch (IOException notYet) {
          Thread.sleep(20);
        }
      }
      stopProcess();
    }
    throw new IllegalStateException("nginx did not start");
  }

  String url(String path) {
    return "http://127.0.0.1:" + port + path;
  }

  private void stopProcess() throws InterruptedException {
    if (process == null) {
      return;
    }
    process.destroy();
    if (!process.waitFor(5, TimeUnit.SECONDS)) {
      process.destroyForcibly().waitFor();
    }
    process = null;
  }

  @Override
  public void close() throws Exception {
    stopProcess();
    try (Stream<Path> files = Files.walk(dir)) {
      files.sorted(Comparator.reverseOrder()).map(Path::toFile).forEach(File::delete);
    }
  }
}
