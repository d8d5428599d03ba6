package com.tavro.common.compression;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Assumptions;

/** Sample inputs and buffers shared by the tests. */
final class TestData {
  private TestData() {}

  /** Reproducible text-like bytes: words, numbers and line breaks. */
  static byte[] text(int length, long seed) {
    String[] words = {"window ", "native ", "handle ", "array ", "buffer ", "\n", "sprock "};
    Random random = new Random(seed);
    StringBuilder sb = new StringBuilder();
    while (sb.length() < length) {
      sb.append(words[random.nextInt(words.length)]);
      if (random.nextInt(10) == 0) {
        sb.append(random.nextInt(100000));
      }
    }
    return Arrays.copyOf(sb.toString().getBytes(), length);
  }

  /** The bytes with these values, for writing streams out by hand. */
  static byte[] bytes(int... values) {
    byte[] result = new byte[values.length];
    for (int i = 0; i < values.length; i++) {
      result[i] = (byte) values[i];
    }
    return result;
  }

  /** A direct buffer holding data, positioned at its start. */
  static ByteBuffer direct(byte[] data) {
    ByteBuffer buffer = ByteBuffer.allocateDirect(data.length);
    buffer.put(data).flip();
    return buffer;
  }

  /** The remaining bytes of a buffer, without moving it. */
  static byte[] remaining(ByteBuffer buffer) {
    byte[] bytes = new byte[buffer.remaining()];
    buffer.duplicate().get(bytes);
    return bytes;
  }

  /**
   * The files of the sample corpus (-Dtavro.corpus), sorted; the calling
   * test is skipped, saying so, when there is none.
   */
  static List<Path> corpusFiles() throws IOException {
    String dir = System.getProperty("tavro.corpus", "");
    Assumptions.assumeTrue(!dir.isEmpty() && Files.isDirectory(Paths.get(dir)),
        "sample corpus not found (set -Dtavro.corpus); skipping");
    try (Stream<Path> walk = Files.walk(Paths.get(dir))) {
      return walk.filter(Files::isRegularFile).sorted().collect(Collectors.toList());
    }
  }
}
