package com.tavro.common.compression;

/**
 * Constants and byte helpers of the framed stream format shared by
 * {@link FramedOutputStream} and {@link FramedInputStream}; the format is
 * described in docs/stream_format.md.
 */
final class FrameFormat {
  static final byte[] MAGIC = {(byte) 0x89, 'T', 'V', 'F'};
  static final int VERSION = 1;
  static final int HEADER_LENGTH = 12;
  static final int FRAME_HEADER_LENGTH = 13;
  static final int END_LENGTH = 9;

  static final int KIND_END = 0;
  static final int KIND_COMPRESSED = 1;
  static final int KIND_STORED = 2;

  static final int DEFAULT_BLOCK_SIZE = 64 << 10;
  static final int MAX_BLOCK_SIZE = 4 << 20;

  private FrameFormat() {}

  /** The codec's number in the header. */
  static int codecId(Codec codec) {
    return codec.ordinal() + 1;
  }

  /** The codec with this number, or null. */
  static Codec codecOf(int id) {
    Codec[] codecs = Codec.values();
    return id >= 1 && id <= codecs.length ? codecs[id - 1] : null;
  }

  static void putInt(byte[] b, int at, int value) {
    b[at] = (byte) value;
    b[at + 1] = (byte) (value >>> 8);
    b[at + 2] = (byte) (value >>> 16);
    b[at + 3] = (byte) (value >>> 24);
  }

  static void putLong(byte[] b, int at, long value) {
    putInt(b, at, (int) value);
    putInt(b, at + 4, (int) (value >>> 32));
  }

  /** The unsigned 32-bit value at b[at], as a long. */
  static long getUnsignedInt(byte[] b, int at) {
    return (b[at] & 0xFFL) | (b[at + 1] & 0xFFL) << 8 | (b[at + 2] & 0xFFL) << 16
        | (b[at + 3] & 0xFFL) << 24;
  }

  static long getLong(byte[] b, int at) {
    return getUnsignedInt(b, at) | getUnsignedInt(b, at + 4) << 32;
  }
}
