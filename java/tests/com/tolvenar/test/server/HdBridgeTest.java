package com.tolvenar.test.server;

import static com.tolvenar.test.server.Checks.check;
import static com.tolvenar.test.server.Checks.checkEquals;

import java.util.List;

/**
 * Java to libkastroven.so to libquillomab.so to nginx on loopback, one case per run:
 *
 * <pre>HdBridgeTest CASE QUILLOMAB_PATH NGINX_PATH</pre>
 *
 * Exit status 0 when the case passes.
 */
public final class HdBridgeTest {
  private HdBridgeTest() {}

  /** One "qoscallback" call. */
  record Call(int type, long bytes, int ms, long speed, long atMs) {}

  /** Records every call the bridge makes. */
  static final class Recorder extends Checks.CallLog<Call> implements hd.QosListener {
    @Override
    public void onQos(int type, long bytes, int ms, long speed) {
      add(new Call(type, bytes, ms, speed, System.currentTimeMillis()));
    }
  }

  // Per-connection rate of nginx's limit_rate, bytes per second.
  static final long RATE = 2000000;

  /** The whole chain: reports about every second, then one final call with the totals. */
  static void chain(String library, String nginxPath) throws Exception {
    hd bridge = new hd();
    Recorder recorder = new Recorder();
    bridge.setQosListener(recorder);
    try (HdNginx nginx = new HdNginx()) {
      nginx.writeFile("slow.bin", 64L << 20);
      nginx.start(nginxPath, "location /slow { limit_rate " + RATE + "; }");
      checkEquals(1, bridge.init(library), "init");
      int handle = bridge.A01();
      check(handle > 0, "handle " + handle);
      bridge.A02(handle, nginx.url("/slow.bin"), 3, 2, 10, 0);
      int result = bridge.A03(handle);
      checkEquals(42, result, "A03 result");
      List<Call> calls = recorder.calls();
      Thread.sleep(700);
      checkEquals(calls.size(), recorder.calls().size(), "no call after A03 returned");
      System.out.println("calls: " + calls);

      Call last = calls.get(calls.size() - 1);
      checkEquals(2, last.type(), "final call last");
      List<Call> reports = calls.subList(0, calls.size() - 1);
      // Reports at 1, 2 and 3 s; the one at 3 s may be dropped by the end event.
      check(reports.size() == 2 || reports.size() == 3, "reports: " + reports.size());
      long bytes = 0;
      int ms = 0;
      for (Call c : reports) {
        checkEquals(0, c.type(), "report type");
        check(c.bytes() > 0, "bytes " + c.bytes());
        check(c.ms() > 700 && c.ms() < 1500, "interval " + c.ms());
        double expected = 2 * RATE * 8;
        check(Math.abs(c.speed() - expected) < expected * 0.15, "speed " + c.speed());
        bytes += c.bytes();
        ms += c.ms();
      }
      checkEquals(bytes, last.bytes(), "final total bytes");
      checkEquals(ms, last.ms(), "final total time");
      checkEquals(reports.get(reports.size() - 1).speed(), last.speed(), "final speed");
      checkEquals("127.0.0.1", bridge.A06(handle), "A06");
      bridge.A05(handle);
      checkEquals("", bridge.A06(handle), "A06 after A05");
      bridge.uninit();
    }
  }

  /** A04 from another thread ends a long test early; the final call still comes. */
  static void stop(String library, String nginxPath) throws Exception {
    hd bridge = new hd();
    Recorder recorder = new Recorder();
    bridge.setQosListener(recorder);
    try (HdNginx nginx = new HdNginx()) {
      nginx.writeFile("slow.bin", 64L << 20);
      nginx.start(nginxPath, "location /slow { limit_rate 500000; }");
      checkEquals(1, bridge.init(library), "init");
      int handle = bridge.A01();
      bridge.A02(handle, nginx.url("/slow.bin"), 30, 2, 10, 65536);
      int[] result = {-100};
      Thread runner = new Thread(() -> result[0] = bridge.A03(handle));
      long start = System.currentTimeMillis();
      runner.start();
      check(recorder.awaitCalls(1, 10000), "a first report");
      bridge.A04(handle);
      runner.join(10000);
      check(!runner.isAlive(), "A03 returned after A04");
      check(System.currentTimeMillis() - start < 10000, "stopped early");
      checkEquals(42, result[0], "A03 result");
      List<Call> calls = recorder.calls();
      checkEquals(2, calls.get(calls.size() - 1).type(), "final call last");
      bridge.A05(handle);
      bridge.uninit();
    }
  }

  /** Handles Java cannot use: 0, never given, released; the library not loaded. */
  static void handles(String library, String nginxPath) throws Exception {
    hd bridge = new hd();
    checkEquals(0, bridge.A01(), "A01 before init");
    checkEquals("", bridge.A06(0), "A06(0)");
    checkEquals(0, bridge.A03(1), "A03 before init");
    checkEquals(0, bridge.init("/nonexistent/libquillomab.so"), "init of a missing file");
    checkEquals(0, bridge.A01(), "A01 after a failed init");

    checkEquals(1, bridge.init(library), "init");
    int a = bridge.A01();
    int b = bridge.A01();
    check(a > 0 && b > 0 && a != b, "handles " + a + ", " + b);
    int unknown = Math.max(a, b) + 1000;
    checkEquals("", bridge.A06(unknown), "A06 of an unknown handle");
    checkEquals(0, bridge.A03(unknown), "A03 of an unknown handle");
    checkEquals(0, bridge.A03(0), "A03(0)");
    bridge.A02(unknown, "http://127.0.0.1:1/", 1, 1, 1, 0);
    bridge.A04(unknown);
    bridge.A04(0);
    bridge.A05(0);
    bridge.A05(a);
    checkEquals("", bridge.A06(a), "A06 after A05");
    bridge.A05(a);  // twice: refused, no crash
    // b is still held: uninit releases it before unloading the library.
    bridge.uninit();
    checkEquals(0, bridge.A01(), "A01 after uninit");
  }

  public static void main(String[] args) {
    String name = args[0];
    Checks.runCase("hd " + name, () -> {
      switch (name) {
        case "chain" -> chain(args[1], args[2]);
        case "stop" -> stop(args[1], args[2]);
        case "handles" -> handles(args[1], args[2]);
        default -> throw new IllegalArgumentException("unknown case " + name);
      }
    });
  }
}
