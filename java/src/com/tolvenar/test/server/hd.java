package com.tolvenar.test.server;

/**
 * HTTP(S) download tests through the native bridge libkastroven.so, which loads the HTTP test
 * library given to {@link #init}.
 *
 * <p>A test: {@link #A01} makes a handle, {@link #A02} configures it, {@link #A03} runs the test
 * and blocks its caller until the test is over ({@link #A04} from another thread stops it early),
 * {@link #A06} tells the server address that was reached, {@link #A05} releases the handle. Quality
 * reports arrive about every 500 ms through {@link #qoscallback} on the bridge's poll thread, and a
 * final call follows before {@link #A03} returns. One test at a time per process.
 */
public class hd {
  static {
    System.loadLibrary("kastroven");
  }

  /** Receives the quality reports on the bridge's poll thread. */
  public interface QosListener {
    /**
     * @param type 0 for a report, 2 for the final call
     * @param bytes bytes since the previous report (final: total bytes)
     * @param milliseconds length of the report's interval (final: sum of the intervals)
     * @param speed average speed so far, bits per second
     */
    void onQos(int type, long bytes, int milliseconds, long speed);
  }

  private volatile QosListener listener;

  public void setQosListener(QosListener listener) {
    this.listener = listener;
  }

  /** Loads the HTTP test library at its full path: 1 when it and its entry points were found. */
  public native int init(String path);

  /** A new test handle, 0 when the library is not loaded. */
  public native int A01();

  /** Configures a time-based test of `duration` seconds with `threads` parallel downloads. */
  public native void A02(int handle, String url, int duration, int threads, int timeout,
      int window);

  /** Runs the test; returns the transfer result (42 for a test ended by time or by A04). */
  public native int A03(int handle);

  /** Stops the running test. */
  public native void A04(int handle);

  /** Releases the handle; call after A03 has returned. */
  public native void A05(int handle);

  /** The address of the server, empty for an unknown handle. */
  public native String A06(int handle);

  /** Unloads the HTTP test library, releasing the handles still held. */
  public native void uninit();

  /** Called by the bridge with each report and the final figures. */
  public void qoscallback(int type, long bytes, int milliseconds, long speed) {
    QosListener l = listener;
    if (l != null) {
      l.onQos(type, bytes, milliseconds, speed);
    }
  }
}
