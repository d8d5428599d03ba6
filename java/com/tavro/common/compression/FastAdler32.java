package com.tavro.common.compression;

import java.nio.ByteBuffer;
import java.util.Objects;
import java.util.zip.Checksum;

/**
 * Adler-32 computed by the native library's vectorised routine: the same
 * values as {@link java.util.zip.Adler32}, several times faster on large
 * inputs. Not thread-safe: each thread uses its own instance.
 */
public final class FastAdler32 implements Checksum {
  static {
    NativeLibrary.load();
  }

  // Below this many bytes a call into the library costs more than it saves.
  private static final int NATIVE_THRESHOLD = 64;

  private int adler = 1;

  /** Creates a checksum of no bytes (value 1). */
  public FastAdler32() {}

  /**
   * The Adler-32 of {@code length} bytes of {@code data} from {@code offset}.
   *
   * @param data the array
   * @param offset where the bytes start
   * @param length how many there are
   * @return the checksum, as the low 32 bits of an int
   */
  public static int of(byte[] data, int offset, int length) {
    return continued(1, data, offset, length);
  }

  @Override
  public void update(int b) {
    int a = ((adler & 0xFFFF) + (b & 0xFF)) % 65521;
    adler = ((((adler >>> 16) + a) % 65521) << 16) | a;
  }

  @Override
  public void update(byte[] data, int offset, int length) {
    adler = continued(adler, data, offset, length);
  }

  @Override
  public void update(ByteBuffer buffer) {
    int length = buffer.remaining();
    if (buffer.isDirect()) {
      adler = updateDirect(adler, buffer, buffer.position(), length);
      buffer.position(buffer.limit());
    } else if (buffer.hasArray()) {
      update(buffer.array(), buffer.arrayOffset() + buffer.position(), length);
      buffer.position(buffer.limit());
    } else {
      Checksum.super.update(buffer);
    }
  }

  @Override
  public long getValue() {
    return adler & 0xFFFFFFFFL;
  }

  @Override
  public void reset() {
    adler = 1;
  }

  /** Continues the checksum {@code adler} over a region of an array. */
  static int continued(int adler, byte[] data, int offset, int length) {
    Objects.checkFromIndexSize(offset, length, data.length);
    if (length >= NATIVE_THRESHOLD) {
      return update(adler, data, offset, length);
    }
    // Small pieces in Java: no modulo is needed for fewer than 5552 bytes.
    int a = adler & 0xFFFF;
    int b = adler >>> 16;
    for (int i = offset; i < offset + length; i++) {
      a += data[i] & 0xFF;
      b += a;
    }
    return ((b % 65521) << 16) | (a % 65521);
  }

  private static native int update(int adler, byte[] data, int offset, int length);

  private static native int updateDirect(int adler, ByteBuffer buffer, int offset, int length);
}
