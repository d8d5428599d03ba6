package com.tavro.common.compression;

import static com.tavro.common.compression.TestData.text;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PipedInputStream;
import java.io.PipedOutputStream;
import java.util.Arrays;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * More than 4 GiB through a writer and a reader joined by a pipe, in a JVM
 * with a 64 MiB heap (its own CTest run, tag "large"): both streams work in
 * constant memory, and lengths past 32 bits come out right.
 */
@Tag("large")
class LargeStreamTest {
  private static final int CHUNK = 1 << 20;
  private static final long CHUNKS = 4096 + 17;  // 4 GiB and a bit

  /** Chunk i: sample text whose first 8 bytes hold i, so no two are alike. */
  private static void fill(byte[] pattern, long i, byte[] chunk) {
    System.arraycopy(pattern, (int) (i * 4099 % (pattern.length - CHUNK)), chunk, 0, CHUNK);
    for (int k = 0; k < 8; k++) {
      chunk[k] = (byte) (i >>> (8 * k));
    }
  }

  @Test
  @Timeout(900)
  void moreThanFourGibibytesInConstantMemory() throws Exception {
    byte[] pattern = text(2 * CHUNK, 9);
    PipedInputStream pipeIn = new PipedInputStream(CHUNK);
    PipedOutputStream pipeOut = new PipedOutputStream(pipeIn);
    ExecutorService pool = Executors.newSingleThreadExecutor();
    try {
      Future<?> writer = pool.submit(() -> {
        byte[] chunk = new byte[CHUNK];
        try (OutputStream out = new FramedOutputStream(pipeOut, Codec.SPROCK)) {
          for (long i = 0; i < CHUNKS; i++) {
            fill(pattern, i, chunk);
            out.write(chunk);
          }
        }
        return null;
      });
      long read = 0;
      byte[] expected = new byte[CHUNK];
      byte[] got = new byte[CHUNK];
      try (InputStream in = new FramedInputStream(pipeIn)) {
        for (long i = 0; i < CHUNKS; i++) {
          fill(pattern, i, expected);
          int n = in.readNBytes(got, 0, CHUNK);
          read += n;
          assertEquals(CHUNK, n, "chunk " + i);
          assertTrue(Arrays.equals(expected, got), "chunk " + i + " differs");
        }
        assertEquals(-1, in.read());
      }
      writer.get();
      assertEquals(CHUNKS * CHUNK, read);
      assertTrue(read > (4L << 30));
    } finally {
      pool.shutdownNow();
    }
  }
}
