package com.tolvenar.test.server;

/**
 * Engine tests (TCP and UDP throughput, pulse, multi-server TCP) through the native bridge
 * libdrenwick.so, which loads the launcher libmolbrast.so given to {@link #init} and runs the
 * engine executable from the directory given to each start method.
 *
 * <p>Threads: a start method blocks its caller for the whole test; {@link #UPJ02} may be called
 * from another thread to stop it. Results arrive on the bridge's poll thread through {@link
 * #qoscallback}. One test at a time per process.
 */
public class udp {
  static {
    System.loadLibrary("drenwick");
  }

  /** Receives results on the bridge's poll thread. */
  public interface QosListener {
    /**
     * @param state 0 download progress, 1 upload progress, 2 download final, 3 upload final
     * @param speed interval speed (progress) or average speed (final), bits per second
     * @param unit always 1000 (milliseconds per reporting interval)
     * @param speed2 average speed since measuring began, bits per second
     */
    void onQos(int state, long speed, long unit, long speed2);
  }

  private volatile QosListener listener;

  public void setQosListener(QosListener listener) {
    this.listener = listener;
  }

  /** Loads the launcher library at its full path. 1 when it and its entry points were found. */
  public native int init(String path);

  /** Single TCP or UDP test; returns when the test is over. */
  public native void UPJ01(String libdir, String ip, int port, int type, int time, int packetsize,
      int bandwidth, int nodataflowtimeout, int protocal, int mode, int threadcount,
      int buffersize, int tcpwinsize);

  /** Pulse bandwidth test; returns when the test is over. */
  public native void UPJ11(String libdir, String ip, int port, int type, int time, int packetsize,
      int bandwidth, int tcpwinsize, int downsample, int upsample);

  /**
   * Multi-server TCP test against the servers of "host::port::host::port..."; returns when the
   * test is over.
   */
  public native void UPJ21(String libdir, int type, int count, String servers, int time,
      int packetsize, int threadcount, int tcpwinsize);

  /** Stops the running test. Returns 0. */
  public native int UPJ02();

  /** Unloads the launcher. */
  public native void uninit();

  /** Called by the bridge with each result; the result of this method is ignored. */
  public int qoscallback(int state, long speed, long unit, long speed2) {
    QosListener l = listener;
    if (l != null) {
      l.onQos(state, speed, unit, speed2);
    }
    return 0;
  }
}
