package com.tolvenar.test.server;

import static com.tolvenar.test.server.Checks.check;
import static com.tolvenar.test.server.Checks.checkEquals;

import com.tolvenar.test.server.BridgeTestSupport.Qos;
import com.tolvenar.test.server.BridgeTestSupport.Recorder;
import java.util.ArrayList;
import java.util.List;

/**
 * Java → libdrenwick → libmolbrast → stub engine, in a real JVM. Usage: UdpBridgeStubTest CASE
 * LAUNCHER_SO STUB_ENGINE PARTIAL_LAUNCHER_SO (the bridge itself is found on java.library.path).
 */
public final class UdpBridgeStubTest {
  private static final long BOUND_MS = 20_000;  // generous: machines are shared and noisy

  private final String launcher;
  private final String stubEngine;
  private final String partialLauncher;
  private final udp bridge = new udp();
  private final Recorder recorder = new Recorder();

  private UdpBridgeStubTest(String[] args) {
    launcher = args[1];
    stubEngine = args[2];
    partialLauncher = args[3];
    bridge.setQosListener(recorder);
  }

  public static void main(String[] args) {
    UdpBridgeStubTest t = new UdpBridgeStubTest(args);
    String name = args[0];
    Checks.runCase(name, () -> {
      switch (name) {
        case "results" -> t.results();
        case "final_ends_delivery" -> t.finalEndsDelivery();
        case "callback_exception" -> t.callbackException();
        case "stop" -> t.stop();
        case "init_failures" -> t.initFailures();
        case "command_lines" -> t.commandLines();
        case "cycles" -> t.cycles();
        default -> throw new IllegalArgumentException("unknown case " + name);
      }
    });
  }

  private void download(StubEngineDir stub) {
    bridge.UPJ01(stub.path(), "127.0.0.1", 5001, 0, 3, 1400, 0, 2, 1, 0, 1, 0, 64);
  }

  /** Progress calls with state 0/1, then exactly one final call with state 2/3, last. */
  private void results() throws Exception {
    checkEquals(1, bridge.init(launcher), "init");
    try (StubEngineDir stub = new StubEngineDir(stubEngine)) {
      stub.script("out tstp::1::800000::1000::400000::1000", "sleep 1200",
          "out tstp::1::900000::1000::500000::2000", "sleep 1200",
          "out tstp::2::0::0::600000::3000", "sleep 700");
      download(stub);
      List<Qos> calls = recorder.calls();
      check(calls.size() >= 2, "progress and final: " + calls);
      for (Qos q : calls.subList(0, calls.size() - 1)) {
        checkEquals(0, q.state(), "progress state");
        checkEquals(1000L, q.unit(), "unit");
      }
      checkEquals(new Qos(0, 900000, 1000, 500000), calls.get(calls.size() - 2), "newest progress");
      checkEquals(new Qos(2, 600000, 1000, 600000), calls.get(calls.size() - 1), "final");

      recorder.clear();
      stub.script("out tstp::3::9000000::1000::8000000::1000", "sleep 1200",
          "out tstp::5::1::2::7000000::3000", "sleep 700");
      bridge.UPJ01(stub.path(), "127.0.0.1", 5001, 1, 3, 1400, 0, 2, 1, 0, 1, 0, 64);
      checkEquals(List.of(new Qos(1, 9000000, 1000, 8000000), new Qos(3, 7000000, 1000, 7000000)),
          recorder.calls(), "upload results");
    }
  }

  /**
   * A final result ends delivery (a later line reaches nobody); a final printed right before the
   * engine exits is still delivered, once.
   */
  private void finalEndsDelivery() throws Exception {
    checkEquals(1, bridge.init(launcher), "init");
    try (StubEngineDir stub = new StubEngineDir(stubEngine)) {
      stub.script("out tstp::2::0::0::600000::3000", "sleep 1200",
          "out tstp::1::5::1000::5::4000", "sleep 700");
      download(stub);
      checkEquals(List.of(new Qos(2, 600000, 1000, 600000)), recorder.calls(), "only the final");

      recorder.clear();
      stub.script("out tstp::5::0::0::700000::3000");
      download(stub);
      checkEquals(List.of(new Qos(3, 700000, 1000, 700000)), recorder.calls(), "final at exit");
    }
  }

  /** An exception thrown by the Java callback is cleared; later results still arrive. */
  private void callbackException() throws Exception {
    checkEquals(1, bridge.init(launcher), "init");
    recorder.throwFromCallback(true);
    try (StubEngineDir stub = new StubEngineDir(stubEngine)) {
      stub.script("out tstp::1::1::1000::1::1000", "sleep 1200", "out tstp::2::0::0::2::2000",
          "sleep 700");
      download(stub);
      List<Qos> calls = recorder.calls();
      check(calls.size() == 2, "both results despite the exception: " + calls);
      checkEquals(2, calls.get(1).state(), "final after a failed progress call");
    }
  }

  /**
   * UPJ02 mid-run: the start method returns within about a second, the engine is gone (killed and
   * reaped), nothing is delivered afterwards. UPJ02 without a run returns 0.
   */
  private void stop() throws Exception {
    checkEquals(1, bridge.init(launcher), "init");
    checkEquals(0, bridge.UPJ02(), "stop without a run");
    try (StubEngineDir stub = new StubEngineDir(stubEngine)) {
      stub.script("out tstp::1::800000::1000::400000::1000", "hang");
      Thread run = new Thread(() -> download(stub));
      run.start();
      check(recorder.awaitCalls(1, BOUND_MS), "first progress before the stop");
      long pid = stub.waitForPid(BOUND_MS);
      check(pid > 0, "engine started");

      long t0 = System.nanoTime();
      checkEquals(0, bridge.UPJ02(), "UPJ02 result");
      run.join(BOUND_MS);
      long ms = (System.nanoTime() - t0) / 1_000_000;
      check(!run.isAlive(), "start method returned");
      System.out.println("start method returned " + ms + " ms after UPJ02");
      check(ms < 1500, "start method returned within about 1 s, took " + ms + " ms");
      check(!BridgeTestSupport.processAlive(pid), "engine process gone");
      checkEquals(0L, BridgeTestSupport.children(), "children");
      int delivered = recorder.calls().size();
      Thread.sleep(700);
      checkEquals(delivered, recorder.calls().size(), "nothing delivered after the stop");
    }
  }

  /**
   * init with a missing path or a launcher lacking UP501 returns 0 and leaves nothing loaded;
   * without a launcher the start methods and UPJ02 do nothing.
   */
  private void initFailures() throws Exception {
    try (StubEngineDir stub = new StubEngineDir(stubEngine)) {
      checkEquals(0, bridge.init(stub.path() + "/missing/libmolbrast.so"), "missing path");
      checkEquals(0, bridge.init(null), "null path");
      checkEquals(0, bridge.UPJ02(), "UPJ02 unbound");
      download(stub);
      checkEquals(List.of(), stub.argv(), "no engine started without a launcher");

      checkEquals(0, bridge.init(partialLauncher), "launcher without UP501");
      check(!BridgeTestSupport.mapped(partialLauncher), "refused launcher unloaded");
      download(stub);
      checkEquals(List.of(), stub.argv(), "no engine started after a refused launcher");

      checkEquals(1, bridge.init(launcher), "real launcher");
      check(BridgeTestSupport.mapped(launcher), "launcher loaded");
      stub.script();
      download(stub);
      check(!stub.argv().isEmpty(), "engine started once bound");

      bridge.uninit();
      check(!BridgeTestSupport.mapped(launcher), "uninit unloads the launcher");
      stub.clearRun();
      download(stub);
      checkEquals(List.of(), stub.argv(), "no engine started after uninit");
      bridge.uninit();  // twice is harmless
    }
  }

  /** The engine's argument words for each start method, from the Java arguments. */
  private void commandLines() throws Exception {
    checkEquals(1, bridge.init(launcher), "init");
    try (StubEngineDir stub = new StubEngineDir(stubEngine)) {
      String engine = stub.path() + "/libvarnokex.so";
      bridge.UPJ01(stub.path(), "127.0.0.1", 5001, 1, 10, 1400, -8000000, 5, 0, 0, 4, 99, 256);
      checkEquals(List.of(engine, "-s", "127.0.0.1", "-p", "5001", "-t", "10", "-n", "5", "-w",
          "256", "-P", "4", "-l", "1400", "-m", "0", "-u", "0", "-d", "1", "-b", "-8000000"),
          stub.argv(), "UPJ01");

      bridge.UPJ11(stub.path(), "127.0.0.2", 6000, 0, 8, 1200, 3000000, 64, 11, 12);
      checkEquals(List.of(engine, "-s", "127.0.0.2", "-p", "6000", "-t", "8", "-n", "8", "-l",
          "1200", "-m", "3", "-u", "0", "-d", "0", "-b", "3000000", "-w", "64", "-D", "11", "-U",
          "12", "-T", "0"), stub.argv(), "UPJ11");

      List<String> multi = new ArrayList<>(List.of(engine, "-type", "0", "-public", "-t", "4",
          "-n", "4", "-w", "16", "-P", "2", "-l", "1000", "-multi", "0", "-s", "127.0.0.1", "-p",
          "5001", "-multi", "1", "-s", "127.0.0.3", "-p", "5002"));
      for (int count : new int[] {2, 3}) {  // count 3 with two pairs runs two entries
        stub.clearRun();
        bridge.UPJ21(stub.path(), 0, count, "127.0.0.1::5001::127.0.0.3::5002", 4, 1000, 2, 16);
        checkEquals(multi, stub.argv(), "UPJ21 count " + count);
      }
    }
  }

  /** 200 start/stop cycles in one process leak no file descriptor, thread or child. */
  private void cycles() throws Exception {
    checkEquals(1, bridge.init(launcher), "init");
    try (StubEngineDir stub = new StubEngineDir(stubEngine)) {
      stub.script("out tstp::1::1::1000::1::1000", "hang");
      for (int i = 0; i < 5; i++) {
        cycle(stub);  // warm-up: class loading, first native calls
      }
      // A joined thread may take a moment to leave the kernel's task list.
      int fds = BridgeTestSupport.openFds();
      int threads = quietThreads();
      for (int i = 0; i < 200; i++) {
        cycle(stub);
      }
      int threadsAfter = threadsAtMost(threads);
      int fdsAfter = BridgeTestSupport.openFds();
      System.out.printf("fds %d -> %d, threads %d -> %d, children %d%n", fds, fdsAfter, threads,
          threadsAfter, BridgeTestSupport.children());
      check(fdsAfter <= fds, "open fds grew from " + fds + " to " + fdsAfter);
      check(threadsAfter <= threads, "threads grew from " + threads + " to " + threadsAfter);
      checkEquals(0L, BridgeTestSupport.children(), "children");
      checkEquals(0, BridgeTestSupport.threadsNamed("udp-poll"), "poll threads");
    }
  }

  /** The thread count once it has not changed for 300 ms. */
  private static int quietThreads() throws InterruptedException {
    long deadline = System.currentTimeMillis() + BOUND_MS;
    int last = BridgeTestSupport.threads();
    long since = System.currentTimeMillis();
    while (System.currentTimeMillis() - since < 300 && System.currentTimeMillis() < deadline) {
      Thread.sleep(10);
      int now = BridgeTestSupport.threads();
      if (now != last) {
        last = now;
        since = System.currentTimeMillis();
      }
    }
    return last;
  }

  /** The thread count once it is at most `target`, or at the bound. */
  private static int threadsAtMost(int target) throws InterruptedException {
    long deadline = System.currentTimeMillis() + BOUND_MS;
    while (BridgeTestSupport.threads() > target && System.currentTimeMillis() < deadline) {
      Thread.sleep(10);
    }
    return BridgeTestSupport.threads();
  }

  private void cycle(StubEngineDir stub) throws Exception {
    stub.clearRun();
    Thread run = new Thread(() -> download(stub));
    run.start();
    check(stub.waitForPid(BOUND_MS) > 0, "engine started");
    checkEquals(0, bridge.UPJ02(), "UPJ02");
    run.join(BOUND_MS);
    check(!run.isAlive(), "start method returned after UPJ02");
  }
}
