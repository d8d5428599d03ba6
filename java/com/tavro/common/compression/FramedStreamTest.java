package com.tavro.common.compression;

import static com.tavro.common.compression.TestData.corpusFiles;
import static com.tavro.common.compression.TestData.text;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.EOFException;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.zip.Adler32;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

class FramedStreamTest {
  private static final int[] PIECE_SIZES = {1, 7, 8191, 65537, Integer.MAX_VALUE};

  /** Writes data in pieces of the given size, flushing at random points. */
  static byte[] compress(byte[] data, Codec codec, int blockSize, int pieceSize, long seed)
      throws IOException {
    ByteArrayOutputStream sink = new ByteArrayOutputStream();
    Random random = new Random(seed);
    try (FramedOutputStream out = new FramedOutputStream(sink, codec, blockSize)) {
      int at = 0;
      while (at < data.length) {
        int n = Math.min(pieceSize, data.length - at);
        if (n == 1) {
          out.write(data[at]);
        } else if (n == data.length) {
          out.write(data);
        } else {
          // From a buffer of the piece's size, as a caller streaming data
          // would (under -Xcheck:jni every native call copies the whole
          // array it is given).
          out.write(Arrays.copyOfRange(data, at, at + n));
        }
        at += n;
        // About one flush per 64 KiB written.
        if (seed != 0 && random.nextInt(Math.max(1, 65536 / n)) == 0) {
          out.flush();
        }
      }
    }
    return sink.toByteArray();
  }

  /** Reads everything back in pieces of the given size. */
  static byte[] uncompress(byte[] framed, int pieceSize) throws IOException {
    ByteArrayOutputStream result = new ByteArrayOutputStream();
    try (InputStream in = new FramedInputStream(new ByteArrayInputStream(framed))) {
      byte[] buffer = new byte[Math.min(pieceSize, 1 << 20)];
      while (true) {
        if (pieceSize == 1) {
          int b = in.read();
          if (b < 0) {
            break;
          }
          result.write(b);
          continue;
        }
        int n = in.read(buffer, 0, buffer.length);
        if (n < 0) {
          break;
        }
        assertTrue(n > 0);
        result.write(buffer, 0, n);
      }
    }
    return result.toByteArray();
  }

  @Test
  void corpusRoundTripsWithOddPieceSizes() throws IOException {
    List<Path> files = corpusFiles();
    int i = 0;
    for (Path file : files) {
      byte[] data = Files.readAllBytes(file);
      for (Codec codec : Codec.values()) {
        int write = PIECE_SIZES[i % PIECE_SIZES.length];
        int read = PIECE_SIZES[(i / PIECE_SIZES.length + i + 2) % PIECE_SIZES.length];
        if (data.length > (4 << 20)) {
          // Byte-at-a-time calls on the largest files would only cost time,
          // and so would whole-file arrays copied by -Xcheck:jni per frame.
          write = i % 2 == 0 ? 8191 : 65537;
          read = Math.max(read, 7);
        }
        i++;
        byte[] framed = compress(data, codec, FramedOutputStream.DEFAULT_BLOCK_SIZE, write, i);
        if (!Arrays.equals(data, uncompress(framed, read))) {
          fail(codec + " stream round trip failed: " + file + " (write " + write + ", read "
              + read + ")");
        }
      }
    }
  }

  @ParameterizedTest
  @EnumSource(Codec.class)
  void blockSizesAndFlushesRoundTrip(Codec codec) throws IOException {
    byte[] data = text(300_000, 1);
    for (int blockSize : new int[] {1, 1000, 65536, 1 << 20, FramedOutputStream.MAX_BLOCK_SIZE}) {
      for (int piece : PIECE_SIZES) {
        // A frame per byte: a short input says as much as a long one.
        int length = blockSize == 1 ? 3000 : data.length;
        byte[] framed = compress(Arrays.copyOf(data, length), codec, blockSize, piece, piece);
        assertArrayEquals(Arrays.copyOf(data, length), uncompress(framed, 8191),
            codec + " " + blockSize + " " + piece);
      }
    }
    assertThrows(IllegalArgumentException.class,
        () -> new FramedOutputStream(new ByteArrayOutputStream(), codec, 0));
    assertThrows(IllegalArgumentException.class, () -> new FramedOutputStream(
        new ByteArrayOutputStream(), codec, FramedOutputStream.MAX_BLOCK_SIZE + 1));
  }

  /** The layout written down in docs/stream_format.md, byte for byte. */
  @Test
  void writesTheDocumentedLayout() throws IOException {
    ByteArrayOutputStream sink = new ByteArrayOutputStream();
    byte[] text = text(5000, 2);
    byte[] noise = new byte[100];
    new Random(3).nextBytes(noise);
    try (FramedOutputStream out = new FramedOutputStream(sink, Codec.TESSEL, 4096)) {
      out.write(text);     // a full block and a partial one, ended by flush
      out.flush();
      out.write(noise);    // incompressible: stored
    }
    byte[] b = sink.toByteArray();
    assertArrayEquals(new byte[] {(byte) 0x89, 'T', 'V', 'F', 1, 2, 0, 0, 0, 0x10, 0, 0},
        Arrays.copyOf(b, 12));
    NativeCompressor tessel = NativeCompressorFactory.getTesselCompressor();
    int at = 12;
    int[][] frames = {{0, 4096}, {4096, 904}};
    for (int[] f : frames) {
      byte[] packed = tessel.compress(text, f[0], f[1]);
      assertEquals(1, b[at]);
      assertEquals(f[1], FrameFormat.getUnsignedInt(b, at + 1));
      assertEquals(packed.length, FrameFormat.getUnsignedInt(b, at + 5));
      Adler32 adler = new Adler32();
      adler.update(text, f[0], f[1]);
      assertEquals(adler.getValue(), FrameFormat.getUnsignedInt(b, at + 9));
      assertArrayEquals(packed, Arrays.copyOfRange(b, at + 13, at + 13 + packed.length));
      at += 13 + packed.length;
    }
    assertEquals(2, b[at]);
    assertEquals(100, FrameFormat.getUnsignedInt(b, at + 1));
    assertEquals(100, FrameFormat.getUnsignedInt(b, at + 5));
    assertArrayEquals(noise, Arrays.copyOfRange(b, at + 13, at + 113));
    at += 113;
    assertEquals(0, b[at]);
    assertEquals(5100, FrameFormat.getLong(b, at + 1));
    assertEquals(at + 9, b.length);
  }

  @Test
  void closeEndsTheStreamOnceAndEmptyStreamsRead() throws IOException {
    ByteArrayOutputStream sink = new ByteArrayOutputStream();
    FramedOutputStream out = new FramedOutputStream(sink);
    out.close();
    out.close();
    assertEquals(12 + 9, sink.size());
    assertThrows(IOException.class, () -> out.write(1));
    assertThrows(IOException.class, out::flush);
    assertArrayEquals(new byte[0], uncompress(sink.toByteArray(), 100));
    IOException e = assertThrows(EOFException.class, () -> uncompress(new byte[0], 100));
    assertTrue(e.getMessage().contains("offset 0"), e.getMessage());
  }

  @Test
  void concatenatedStreamsReadAsOne() throws IOException {
    byte[] a = text(70_000, 4);
    byte[] b = text(10, 5);
    ByteArrayOutputStream both = new ByteArrayOutputStream();
    both.write(compress(a, Codec.SPROCK, 65536, 65537, 0));
    both.write(compress(new byte[0], Codec.TESSEL, 100, 1, 0));
    both.write(compress(b, Codec.TESSEL, 1 << 20, 7, 0));
    byte[] expected = Arrays.copyOf(a, a.length + b.length);
    System.arraycopy(b, 0, expected, a.length, b.length);
    assertArrayEquals(expected, uncompress(both.toByteArray(), 65536));
    both.write(new byte[] {0x1F, (byte) 0x8B});
    IOException e = assertThrows(IOException.class, () -> uncompress(both.toByteArray(), 100));
    assertTrue(e.getMessage().contains("do not start another"), e.getMessage());
  }

  @Test
  void availableSkipAndTransferToBehaveAsDocumented() throws IOException {
    byte[] data = text(200_000, 6);
    byte[] framed = compress(data, Codec.SPROCK, 65536, 65537, 0);
    try (FramedInputStream in = new FramedInputStream(new ByteArrayInputStream(framed))) {
      assertEquals(0, in.available());  // nothing uncompressed yet
      assertEquals(data[0] & 0xFF, in.read());
      assertEquals(65535, in.available());
      assertEquals(100_000, in.skip(100_000));
      assertEquals(data[100_001] & 0xFF, in.read());
      assertEquals(0, in.skip(0));
      assertEquals(0, in.skip(-5));
      ByteArrayOutputStream rest = new ByteArrayOutputStream();
      assertEquals(data.length - 100_002, in.transferTo(rest));
      assertArrayEquals(Arrays.copyOfRange(data, 100_002, data.length), rest.toByteArray());
      assertEquals(-1, in.read());
      assertEquals(0, in.skip(10));
      assertEquals(0, in.available());
      assertEquals(0, in.read(new byte[5], 0, 0));
    }
    FramedInputStream closed = new FramedInputStream(new ByteArrayInputStream(framed));
    closed.close();
    assertThrows(IOException.class, closed::read);
    assertThrows(IOException.class, closed::available);
  }

  // ---- Damaged input ----------------------------------------------------------

  /** Three compressed frames, one stored, the end marker. */
  private static byte[] sample() throws IOException {
    byte[] noise = new byte[700];
    new Random(7).nextBytes(noise);
    ByteArrayOutputStream sink = new ByteArrayOutputStream();
    try (FramedOutputStream out = new FramedOutputStream(sink, Codec.SPROCK, 1024)) {
      out.write(text(3000, 8));
      out.flush();
      out.write(noise);
    }
    return sink.toByteArray();
  }

  @Test
  void everyTruncationIsAnIOException() throws IOException {
    byte[] framed = sample();
    for (int n = 0; n < framed.length; n++) {
      byte[] cut = Arrays.copyOf(framed, n);
      IOException e = assertThrows(IOException.class, () -> uncompress(cut, 4096), "cut at " + n);
      assertTrue(e.getMessage().contains("offset"), e.getMessage());
    }
  }

  @Test
  @Timeout(60)
  void flippedBitsAreCaughtOrHarmless() throws IOException {
    byte[] framed = sample();
    byte[] data = uncompress(framed, 4096);
    for (int i = 0; i < framed.length; i++) {
      for (int bit = 0; bit < 8; bit++) {
        byte[] damaged = framed.clone();
        damaged[i] ^= (byte) (1 << bit);
        try {
          // A flip that goes unnoticed must change nothing: a larger block
          // size in the header, or a copy that finds the same bytes.
          assertArrayEquals(data, uncompress(damaged, 4096), "byte " + i + " bit " + bit);
        } catch (IOException expected) {
          assertTrue(expected.getMessage().contains("offset"), expected.getMessage());
        }
      }
    }
  }

  /** Each fault named, with the offset of the header or frame at fault. */
  @Test
  void faultsAreNamedWithTheirOffset() throws IOException {
    byte[] framed = sample();
    int frame1 = 12;
    // {offset, 32-bit value written there (or a byte, for offsets below 12
    // and for the kind), what the message must say}
    Object[][] cases = {
      {4, 7, "unknown format version 7 at offset 0"},
      {5, 9, "unknown codec 9 at offset 0"},
      {6, 1, "reserved header bytes are not zero at offset 0"},
      {frame1, 5, "unknown frame kind 5 at offset 12"},
      // Uncompressed length 2^31: refused before anything is allocated.
      {frame1 + 1, Integer.MIN_VALUE,
          "frame announces 2147483648 bytes, outside 1 to the block size 1024 at offset 12"},
      {frame1 + 5, 1024, "payload length 1024 does not fit a compressed frame of 1024 bytes"
          + " at offset 12"},
      {frame1 + 9, 0x12345678, "checksum mismatch: frame says 12345678"},
    };
    for (Object[] c : cases) {
      byte[] damaged = framed.clone();
      int at = (int) c[0];
      if (at < 12 || at == frame1) {
        damaged[at] = (byte) (int) c[1];
      } else {
        FrameFormat.putInt(damaged, at, (int) c[1]);
      }
      IOException e = assertThrows(IOException.class, () -> uncompress(damaged, 100));
      assertTrue(e.getMessage().contains((String) c[2]), e.getMessage());
    }
    byte[] bigBlock = framed.clone();
    FrameFormat.putInt(bigBlock, 8, Integer.MIN_VALUE);
    IOException e = assertThrows(IOException.class, () -> uncompress(bigBlock, 100));
    assertTrue(e.getMessage().startsWith("block size 2147483648 outside"), e.getMessage());
  }
}
