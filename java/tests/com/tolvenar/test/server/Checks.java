package com.tolvenar.test.server;

import java.util.ArrayList;
import java.util.List;

/** Assertions, call recording and the case runner shared by the Java bridge tests. */
final class Checks {
  private Checks() {}

  static void check(boolean condition, String what) {
    if (!condition) {
      throw new AssertionError(what);
    }
  }

  static void checkEquals(Object want, Object got, String what) {
    if (!want.equals(got)) {
      throw new AssertionError(what + ": want " + want + ", got " + got);
    }
  }

  interface ThrowingRunnable {
    void run() throws Exception;
  }

  /** Runs one named case and prints the closing line ctest reads; exit status 1 on failure. */
  static void runCase(String name, ThrowingRunnable body) {
    try {
      body.run();
      System.out.println("java " + name + ": 1 passed, 0 failed");
      System.exit(0);
    } catch (Throwable t) {
      t.printStackTrace(System.out);
      System.out.println("java " + name + ": 0 passed, 1 failed");
      System.exit(1);
    }
  }

  /** The calls a bridge made to a listener, in order, for the test thread to wait on. */
  abstract static class CallLog<T> {
    private final List<T> calls = new ArrayList<>();

    protected synchronized void add(T call) {
      calls.add(call);
      notifyAll();
    }

    synchronized List<T> calls() {
      return new ArrayList<>(calls);
    }

    synchronized void clear() {
      calls.clear();
    }

    /** Waits until at least n calls arrived; false on timeout. */
    synchronized boolean awaitCalls(int n, long timeoutMs) throws InterruptedException {
      long deadline = System.currentTimeMillis() + timeoutMs;
      while (calls.size() < n) {
        long left = deadline - System.currentTimeMillis();
        if (left <= 0) {
          return false;
        }
        wait(left);
      }
      return true;
    }
  }
}
