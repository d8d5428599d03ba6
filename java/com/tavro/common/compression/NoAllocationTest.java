package com.tavro.common.compression;

import static com.tavro.common.compression.TestData.direct;
import static com.tavro.common.compression.TestData.text;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;

/**
 * Once warm, no Java entry point takes native memory: compressing and
 * uncompressing 10 MB through every path of both codecs makes no call to the
 * C allocator and no mapping call on the calling thread. Runs in its own JVM
 * with the counting library preloaded and without -Xcheck:jni (whose checked
 * critical-region calls copy arrays into malloc'd memory).
 */
class NoAllocationTest {
  private static final int LENGTH = 10 << 20;

  @Test
  void warmCallsTakeNoNativeMemory() {
    byte[] data = text(LENGTH, 1);
    Map<String, Runnable> paths = new LinkedHashMap<>();
    List<Runnable> checks = new ArrayList<>();
    for (NativeCompressor codec :
        new NativeCompressor[] {NativeCompressorFactory.getSprockCompressor(),
            NativeCompressorFactory.getTesselCompressor()}) {
      addPaths(codec, data, paths, checks);
    }
    // The virtual machine's own first-time work (linking, compiling, its
    // first collections of large arrays) is done in a warm-up pass over all
    // paths; after it, the calls alone are counted.
    for (int round = 0; round < 3; round++) {
      paths.values().forEach(Runnable::run);
    }
    // Linking a native method allocates: link the counter's before counting.
    AllocationCounter.start();
    AllocationCounter.stop();
    List<String> failures = new ArrayList<>();
    for (Map.Entry<String, Runnable> path : paths.entrySet()) {
      AllocationCounter.start();
      for (int i = 0; i < 3; i++) {
        path.getValue().run();
      }
      if (AllocationCounter.stop() != 0) {
        failures.add(path.getKey() + ": " + AllocationCounter.describe());
      }
    }
    assertEquals(List.of(), failures);
    checks.forEach(Runnable::run);
  }

  /** Every path of one codec, each checking its result, and the restored data. */
  private static void addPaths(NativeCompressor codec, byte[] data, Map<String, Runnable> paths,
      List<Runnable> checks) {
    byte[] compressed = codec.compress(data);
    byte[] compressedInto = new byte[(int) codec.maxCompressedLength(LENGTH)];
    byte[] restored = new byte[LENGTH];
    ByteBuffer directData = direct(data);
    ByteBuffer directCompressed = direct(compressed);
    ByteBuffer directOut = ByteBuffer.allocateDirect(compressedInto.length);
    ByteBuffer directRestored = ByteBuffer.allocateDirect(LENGTH);
    String name = codec.codec() + ", ";
    paths.put(name + "compress new byte[]",
        () -> assertEquals(compressed.length, codec.compress(data).length));
    paths.put(name + "compress into byte[]", () -> assertEquals(compressed.length,
        codec.compress(data, 0, LENGTH, compressedInto, 0)));
    paths.put(name + "compress direct", () -> assertEquals(compressed.length,
        codec.compress(directData.duplicate(), directOut.duplicate())));
    paths.put(name + "uncompress new byte[]",
        () -> assertEquals(LENGTH, codec.uncompress(compressed).length));
    paths.put(name + "uncompress into byte[]", () -> assertEquals(LENGTH,
        codec.uncompress(compressed, 0, compressed.length, restored, 0)));
    paths.put(name + "uncompress direct", () -> assertEquals(LENGTH,
        codec.uncompress(directCompressed.duplicate(), directRestored.duplicate())));
    paths.put(name + "uncompressed length",
        () -> assertEquals(LENGTH, codec.getUncompressedLength(compressed)));
    // The results are checked, but not counted: comparing arrays is the
    // virtual machine's own code, whose profiling data it may allocate at
    // any time (seen on a loaded machine).
    checks.add(() -> {
      assertArrayEquals(data, restored);
      assertEquals(directData, directRestored.duplicate());
    });
  }

  /** The counter sees what it must: a direct buffer's memory comes from malloc. */
  @Test
  void counterCountsThisThreadsAllocations() {
    AllocationCounter.start();
    ByteBuffer.allocateDirect(1 << 20);
    long calls = AllocationCounter.stop();
    assertTrue(calls > 0, AllocationCounter.describe());
  }
}
