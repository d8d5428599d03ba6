package com.tavro.common.compression;

import static com.tavro.common.compression.TestData.direct;
import static com.tavro.common.compression.TestData.text;

import java.nio.ByteBuffer;

/**
 * Runs every Java path of both codecs on 10 MB until warm, then again
 * between the lines "begin marked region" and "end marked region" on
 * standard output: under strace, the calling thread makes no memory system
 * call between them (testing/syscalls_between_markers.sh --marker-thread).
 */
public final class WarmCallsLoop {
  private static final int LENGTH = 10 << 20;

  private WarmCallsLoop() {}

  public static void main(String[] args) {
    byte[] data = text(LENGTH, 1);
    NativeCompressor[] codecs = {
      NativeCompressorFactory.getSprockCompressor(), NativeCompressorFactory.getTesselCompressor()
    };
    byte[] restored = new byte[LENGTH];
    byte[] packedArray = new byte[LENGTH * 2];
    ByteBuffer in = direct(data);
    ByteBuffer packed = ByteBuffer.allocateDirect(LENGTH * 2);
    ByteBuffer out = ByteBuffer.allocateDirect(LENGTH);
    for (int round = 0; round < 6; round++) {
      if (round == 3) {
        System.out.println("begin marked region");
        System.out.flush();
      }
      for (NativeCompressor codec : codecs) {
        byte[] compressed = codec.compress(data);
        codec.compress(data, 0, LENGTH, packedArray, 0);
        codec.uncompress(compressed);
        codec.uncompress(compressed, 0, compressed.length, restored, 0);
        codec.compress(in.duplicate(), packed.clear());
        codec.uncompress(packed.flip(), out.clear());
      }
    }
    System.out.println("end marked region");
    System.out.flush();
  }
}
