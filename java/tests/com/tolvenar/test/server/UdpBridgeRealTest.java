package com.tolvenar.test.server;

import static com.tolvenar.test.server.Checks.check;
import static com.tolvenar.test.server.Checks.checkEquals;

import com.tolvenar.test.server.BridgeTestSupport.Qos;
import com.tolvenar.test.server.BridgeTestSupport.Recorder;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The full chain in a real JVM: Java → libdrenwick → libmolbrast → the engine → the reference
 * measurement server on loopback. Usage: UdpBridgeRealTest CASE LAUNCHER_SO ENGINE_DIR SERVER.
 */
public final class UdpBridgeRealTest {
  private static final long BOUND_MS = 30_000;
  private static final Pattern LISTENING = Pattern.compile("listening ([0-9.]+):(\\d+)");

  private final String launcher;
  private final String engineDir;
  private final String server;
  private final udp bridge = new udp();
  private final Recorder recorder = new Recorder();

  private UdpBridgeRealTest(String[] args) {
    launcher = args[1];
    engineDir = args[2];
    server = args[3];
    bridge.setQosListener(recorder);
  }

  public static void main(String[] args) {
    UdpBridgeRealTest t = new UdpBridgeRealTest(args);
    String name = args[0];
    Checks.runCase(name, () -> {
      checkEquals(1, t.bridge.init(t.launcher), "init");
      switch (name) {
        case "tcp_download" -> t.tcpDownload();
        case "tcp_download_stop" -> t.tcpDownloadStop();
        case "udp_upload" -> t.udpUpload();
        case "tcp_multi_upload" -> t.tcpMultiUpload();
        default -> throw new IllegalArgumentException("unknown case " + name);
      }
      checkEquals(0L, BridgeTestSupport.children(), "children left");
    });
  }

  /** The reference server on `address`, port chosen by the system; stopped by close(). */
  private final class Server implements AutoCloseable {
    final Process process;
    final int port;

    Server(String address) throws Exception {
      process = new ProcessBuilder(server, "-a", address, "-p", "0", "--exit-after", "120")
          .redirectError(ProcessBuilder.Redirect.INHERIT)
          .start();
      BufferedReader out = new BufferedReader(
          new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
      String line = out.readLine();
      Matcher m = line == null ? null : LISTENING.matcher(line);
      check(m != null && m.find(), "server announces its port, got: " + line);
      port = Integer.parseInt(m.group(2));
    }

    @Override
    public void close() throws InterruptedException {
      process.destroy();
      if (!process.waitFor(10, TimeUnit.SECONDS)) {
        process.destroyForcibly().waitFor();
      }
    }
  }

  /** Progress calls with `progressState`, then exactly one final call with `finalState`, last. */
  private void checkResults(int progressState, int finalState) {
    List<Qos> calls = recorder.calls();
    System.out.println("results: " + calls);
    check(calls.size() >= 2, "progress and final results: " + calls);
    for (Qos q : calls.subList(0, calls.size() - 1)) {
      checkEquals(progressState, q.state(), "progress state");
      checkEquals(1000L, q.unit(), "unit");
      check(q.speed() > 0 && q.speed2() > 0, "progress speeds: " + q);
    }
    Qos last = calls.get(calls.size() - 1);
    checkEquals(finalState, last.state(), "final state");
    check(last.speed() > 0 && last.speed() == last.speed2(), "final speeds: " + last);
  }

  private void tcpDownload() throws Exception {
    try (Server s = new Server("127.0.0.1")) {
      long t0 = System.currentTimeMillis();
      bridge.UPJ01(engineDir, "127.0.0.1", s.port, 0, 3, 0, 0, 2, 1, 0, 1, 0, 0);
      System.out.println("TCP download run took " + (System.currentTimeMillis() - t0) + " ms");
      checkResults(0, 2);
    }
  }

  /** UPJ02 mid-run: the start method returns within about a second, no engine is left. */
  private void tcpDownloadStop() throws Exception {
    try (Server s = new Server("127.0.0.1")) {
      Thread run = new Thread(
          () -> bridge.UPJ01(engineDir, "127.0.0.1", s.port, 0, 20, 0, 0, 5, 1, 0, 1, 0, 0));
      run.start();
      check(recorder.awaitCalls(1, BOUND_MS), "a progress result before the stop");
      long t0 = System.nanoTime();
      checkEquals(0, bridge.UPJ02(), "UPJ02 result");
      run.join(BOUND_MS);
      long ms = (System.nanoTime() - t0) / 1_000_000;
      check(!run.isAlive(), "start method returned");
      System.out.println("start method returned " + ms + " ms after UPJ02");
      check(ms < 1500, "start method returned within about 1 s, took " + ms + " ms");
      for (Qos q : recorder.calls()) {
        checkEquals(0, q.state(), "only progress before the stop");
      }
    }
  }

  /** UPJ21: one upload to three servers named in a "host::port::..." text, two connections each. */
  private void tcpMultiUpload() throws Exception {
    try (Server a = new Server("127.0.0.1");
        Server b = new Server("127.0.0.1");
        Server c = new Server("127.0.0.1")) {
      String servers = "127.0.0.1::" + a.port + "::127.0.0.1::" + b.port + "::127.0.0.1::" + c.port;
      long t0 = System.currentTimeMillis();
      bridge.UPJ21(engineDir, 1, 3, servers, 3, 16000, 2, 0);
      System.out.println("multi-server TCP upload took " + (System.currentTimeMillis() - t0) + " ms");
      checkResults(1, 3);
    }
  }

  /** The engine's UDP socket binds the server's port number: the server runs on 127.0.0.2. */
  private void udpUpload() throws Exception {
    try (Server s = new Server("127.0.0.2")) {
      bridge.UPJ01(engineDir, "127.0.0.2", s.port, 1, 3, 1000, 8_000_000, 2, 0, 0, 1, 0, 0);
      checkResults(1, 3);
    }
  }
}
