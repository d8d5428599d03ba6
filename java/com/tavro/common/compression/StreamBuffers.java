package com.tavro.common.compression;

import java.lang.ref.SoftReference;

/**
 * Spare buffers for the framed streams of one thread: a stream takes them
 * when it starts and gives them back when it is closed, so that a program
 * that makes a stream per file or message allocates (and zeroes) its
 * buffers once rather than per stream. Held softly: the collector may take
 * them back when memory runs short.
 */
final class StreamBuffers {
  /** What a buffer is for; one spare of each kind per thread. */
  static final int OUTPUT_BLOCK = 0;
  static final int OUTPUT_FRAME = 1;
  static final int INPUT_BLOCK = 2;
  static final int INPUT_PAYLOAD = 3;
  private static final int KINDS = 4;

  static final byte[] NONE = new byte[0];

  private static final ThreadLocal<Spares> SPARES = ThreadLocal.withInitial(Spares::new);

  private StreamBuffers() {}

  /** This thread's spare of the kind, or an empty array. */
  static byte[] take(int kind) {
    Spares spares = SPARES.get();
    SoftReference<byte[]> spare = spares.buffers[kind];
    spares.buffers[kind] = null;
    byte[] buffer = spare == null ? null : spare.get();
    return buffer == null ? NONE : buffer;
  }

  /** Keeps a buffer as this thread's spare of the kind, if it is larger. */
  static void give(int kind, byte[] buffer) {
    if (buffer.length == 0) {
      return;
    }
    Spares spares = SPARES.get();
    SoftReference<byte[]> spare = spares.buffers[kind];
    byte[] current = spare == null ? null : spare.get();
    if (current == null || current.length < buffer.length) {
      spares.buffers[kind] = new SoftReference<>(buffer);
    }
  }

  private static final class Spares {
    @SuppressWarnings({"unchecked", "rawtypes"})
    final SoftReference<byte[]>[] buffers = new SoftReference[KINDS];
  }
}
