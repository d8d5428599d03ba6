package com.tavro.common.compression;

import java.util.Objects;

/**
 * Counts the C allocation and memory-mapping calls (malloc, free, operator
 * new and delete, mmap, munmap, madvise, brk, ...) that the calling thread
 * makes between {@link #start} and {@link #stop}. Needs the test library
 * testing/allocation_counter.cc preloaded into the JVM (LD_PRELOAD) and named
 * by the system property {@code tavro.allocationCounter}.
 */
final class AllocationCounter {
  static {
    System.load(Objects.requireNonNull(System.getProperty("tavro.allocationCounter"),
        "-Dtavro.allocationCounter=<path of the preloaded counting library>"));
  }

  private AllocationCounter() {}

  /** Starts counting this thread's calls from zero. */
  static native void start();

  /** Stops counting; returns the number of calls since {@link #start}. */
  static native long stop();

  /** The counts of the last interval by function, e.g. "malloc 2 free 2". */
  static native String describe();
}
