package com.tavro.common.compression;

import java.io.IOException;
import java.io.OutputStream;
import java.util.Arrays;
import java.util.Objects;

/**
 * Compresses everything written to it into a framed stream: the data is cut
 * into blocks (64 KiB by default), each block is compressed on its own with
 * the chosen codec, or stored when that does not make it shorter, and
 * written as a frame with the Adler-32 of its bytes. {@link #flush()} ends
 * the current frame; {@link #close()} ends the stream with its end marker.
 * The format is described in docs/stream_format.md; {@link FramedInputStream}
 * reads it back.
 *
 * <p>Memory: at most one block and one compressed block, whatever is
 * written; both grow with the data, so a short stream costs little more
 * than its bytes. A write of at least a block while no partial block is held
 * is compressed straight from the caller's array. Not thread-safe.
 */
public final class FramedOutputStream extends OutputStream {
  /** The block size unless another is given: 64 KiB. */
  public static final int DEFAULT_BLOCK_SIZE = FrameFormat.DEFAULT_BLOCK_SIZE;
  /** The largest block size: 4 MiB. */
  public static final int MAX_BLOCK_SIZE = FrameFormat.MAX_BLOCK_SIZE;

  private final OutputStream out;
  private final NativeCompressor compressor;
  private final int blockSize;
  // The frame being filled, grown up to blockSize, and a frame header with
  // its compressed payload: this thread's spares while open.
  private byte[] block = StreamBuffers.take(StreamBuffers.OUTPUT_BLOCK);
  private byte[] frame = StreamBuffers.take(StreamBuffers.OUTPUT_FRAME);
  private int filled;
  private long total;
  private boolean closed;

  /**
   * A Sprock stream with 64 KiB blocks; writes the stream header.
   *
   * @param out where the stream goes; closed with this stream
   * @throws IOException if writing the header fails
   */
  public FramedOutputStream(OutputStream out) throws IOException {
    this(out, Codec.SPROCK, DEFAULT_BLOCK_SIZE);
  }

  /**
   * A stream of the codec with 64 KiB blocks; writes the stream header.
   *
   * @param out where the stream goes; closed with this stream
   * @param codec the codec of every frame
   * @throws IOException if writing the header fails
   */
  public FramedOutputStream(OutputStream out, Codec codec) throws IOException {
    this(out, codec, DEFAULT_BLOCK_SIZE);
  }

  /**
   * A stream of the codec with blocks of {@code blockSize} bytes; writes the
   * stream header.
   *
   * @param out where the stream goes; closed with this stream
   * @param codec the codec of every frame
   * @param blockSize the most bytes a frame holds
   *
   * @throws IllegalArgumentException if blockSize is not in 1 to
   *     {@link #MAX_BLOCK_SIZE}
   * @throws IOException if writing the header fails
   */
  public FramedOutputStream(OutputStream out, Codec codec, int blockSize) throws IOException {
    this.out = Objects.requireNonNull(out, "out");
    this.compressor = NativeCompressorFactory.getCompressor(Objects.requireNonNull(codec));
    if (blockSize < 1 || blockSize > MAX_BLOCK_SIZE) {
      throw new IllegalArgumentException(
          "block size " + blockSize + " not in 1 to " + MAX_BLOCK_SIZE);
    }
    this.blockSize = blockSize;
    byte[] header = new byte[FrameFormat.HEADER_LENGTH];
    System.arraycopy(FrameFormat.MAGIC, 0, header, 0, 4);
    header[4] = FrameFormat.VERSION;
    header[5] = (byte) FrameFormat.codecId(codec);
    FrameFormat.putInt(header, 8, blockSize);
    out.write(header);
  }

  @Override
  public void write(int b) throws IOException {
    ensureOpen();
    reserve(filled + 1);
    block[filled++] = (byte) b;
    if (filled == blockSize) {
      endFrame();
    }
  }

  @Override
  public void write(byte[] b, int off, int len) throws IOException {
    Objects.checkFromIndexSize(off, len, b.length);
    ensureOpen();
    while (len > 0) {
      if (filled == 0 && len >= blockSize) {
        writeFrame(b, off, blockSize);
        off += blockSize;
        len -= blockSize;
        continue;
      }
      int n = Math.min(len, blockSize - filled);
      reserve(filled + n);
      System.arraycopy(b, off, block, filled, n);
      filled += n;
      off += n;
      len -= n;
      if (filled == blockSize) {
        endFrame();
      }
    }
  }

  /** Writes the bytes held as a frame, then flushes the underlying stream. */
  @Override
  public void flush() throws IOException {
    ensureOpen();
    endFrame();
    out.flush();
  }

  /**
   * Writes the bytes held and the end marker, and closes the underlying
   * stream. Later calls do nothing.
   */
  @Override
  public void close() throws IOException {
    if (closed) {
      return;
    }
    closed = true;
    try (OutputStream o = out) {
      endFrame();
      byte[] end = new byte[FrameFormat.END_LENGTH];
      end[0] = FrameFormat.KIND_END;
      FrameFormat.putLong(end, 1, total);
      o.write(end);
    } finally {
      StreamBuffers.give(StreamBuffers.OUTPUT_BLOCK, block);
      StreamBuffers.give(StreamBuffers.OUTPUT_FRAME, frame);
      block = StreamBuffers.NONE;
      frame = StreamBuffers.NONE;
    }
  }

  private void ensureOpen() throws IOException {
    if (closed) {
      throw new IOException("stream closed");
    }
  }

  /** Grows the block to hold at least n bytes: doubling, up to the block size. */
  private void reserve(int n) {
    if (block.length < n) {
      int size = (int) Math.min(blockSize, Math.max(n, Math.max(4096, 2L * block.length)));
      block = Arrays.copyOf(block, size);
    }
  }

  private void endFrame() throws IOException {
    if (filled > 0) {
      int n = filled;
      filled = 0;
      writeFrame(block, 0, n);
    }
  }

  private void writeFrame(byte[] data, int off, int len) throws IOException {
    int adler = FastAdler32.of(data, off, len);
    int h = FrameFormat.FRAME_HEADER_LENGTH;
    int bound = h + (int) compressor.maxCompressedLength(len);
    if (frame.length < bound) {
      frame = new byte[bound];
    }
    int packed = compressor.compress(data, off, len, frame, h, frame.length - h);
    boolean stored = packed >= len;
    frame[0] = (byte) (stored ? FrameFormat.KIND_STORED : FrameFormat.KIND_COMPRESSED);
    FrameFormat.putInt(frame, 1, len);
    FrameFormat.putInt(frame, 5, stored ? len : packed);
    FrameFormat.putInt(frame, 9, adler);
    if (stored) {
      out.write(frame, 0, h);
      out.write(data, off, len);
    } else {
      out.write(frame, 0, h + packed);
    }
    total += len;
  }
}
