package com.tavro.common.compression;

import java.io.EOFException;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.util.Arrays;
import java.util.Objects;

/**
 * Reads back what {@link FramedOutputStream} wrote: uncompresses the frames
 * of a framed stream (docs/stream_format.md) one at a time, checking each
 * frame's Adler-32, the lengths it announces and the stream's total. Streams
 * written one after another read as one.
 *
 * <p>Memory is bounded whatever the input says: at most one block of the
 * stream's block size (at most 4 MiB) and one compressed block, each grown
 * only as far as the frames read need. A read into a region that holds a
 * whole frame uncompresses straight into it. Every fault of the
 * input is an {@link IOException} whose message names it and the offset of
 * the header or frame at fault in the compressed input. Not thread-safe.
 */
public final class FramedInputStream extends InputStream {
  private final InputStream in;
  private final byte[] scratch = new byte[FrameFormat.HEADER_LENGTH];
  private long offset;  // bytes consumed from in

  // The stream being read.
  private boolean inStream;
  private boolean sawStream;
  private NativeCompressor compressor;
  private int blockSize;
  private long streamTotal;
  // This thread's spares while open, grown as the frames need.
  private byte[] payload = StreamBuffers.take(StreamBuffers.INPUT_PAYLOAD);
  private byte[] block = StreamBuffers.take(StreamBuffers.INPUT_BLOCK);

  // The next frame, once its header is read.
  private boolean headerRead;
  private long frameOffset;
  private int frameKind;
  private int frameLength;
  private int payloadLength;
  private int frameAdler;

  // Uncompressed bytes not yet returned: block[position, limit).
  private int position;
  private int limit;
  private boolean finished;
  private boolean closed;

  /**
   * Reads the framed stream (or streams) of {@code in}.
   *
   * @param in the compressed input; closed with this stream
   */
  public FramedInputStream(InputStream in) {
    this.in = Objects.requireNonNull(in, "in");
  }

  @Override
  public int read() throws IOException {
    ensureOpen();
    if (position == limit && !fillBlock()) {
      return -1;
    }
    return block[position++] & 0xFF;
  }

  @Override
  public int read(byte[] b, int off, int len) throws IOException {
    Objects.checkFromIndexSize(off, len, b.length);
    ensureOpen();
    if (len == 0) {
      return 0;
    }
    if (position == limit) {
      if (!nextFrame()) {
        return -1;
      }
      if (len >= frameLength) {
        // The whole frame fits: uncompress it in place.
        return decodeFrame(b, off);
      }
      limit = decodeFrame(blockFor(frameLength), 0);
      position = 0;
    }
    int n = Math.min(len, limit - position);
    System.arraycopy(block, position, b, off, n);
    position += n;
    return n;
  }

  /**
   * The codec of the stream being read.
   *
   * @return the codec, or null before anything was read
   */
  public Codec codec() {
    return compressor == null ? null : compressor.codec();
  }

  /** The bytes of the current frame not yet read: these never block. */
  @Override
  public int available() throws IOException {
    ensureOpen();
    return limit - position;
  }

  @Override
  public long skip(long n) throws IOException {
    ensureOpen();
    long skipped = 0;
    while (skipped < n) {
      if (position == limit && !fillBlock()) {
        break;
      }
      int k = (int) Math.min(n - skipped, limit - position);
      position += k;
      skipped += k;
    }
    return skipped;
  }

  @Override
  public long transferTo(OutputStream out) throws IOException {
    Objects.requireNonNull(out, "out");
    ensureOpen();
    long transferred = 0;
    while (position < limit || fillBlock()) {
      out.write(block, position, limit - position);
      transferred += limit - position;
      position = limit;
    }
    return transferred;
  }

  @Override
  public void close() throws IOException {
    if (!closed) {
      closed = true;
      position = limit = 0;
      StreamBuffers.give(StreamBuffers.INPUT_PAYLOAD, payload);
      StreamBuffers.give(StreamBuffers.INPUT_BLOCK, block);
      payload = StreamBuffers.NONE;
      block = StreamBuffers.NONE;
      in.close();
    }
  }

  private void ensureOpen() throws IOException {
    if (closed) {
      throw new IOException("stream closed");
    }
  }

  /** Uncompresses the next frame into the block; false at the end. */
  private boolean fillBlock() throws IOException {
    ensureOpen();
    if (!nextFrame()) {
      return false;
    }
    limit = decodeFrame(blockFor(frameLength), 0);
    position = 0;
    return true;
  }

  /**
   * Reads up to the header of the next frame, past stream headers and end
   * markers; false at the end of the input.
   */
  private boolean nextFrame() throws IOException {
    while (!headerRead) {
      if (finished) {
        return false;
      }
      if (!inStream) {
        readStreamHeader();
        continue;
      }
      frameOffset = offset;
      int kind = in.read();
      if (kind < 0) {
        throw new EOFException("stream ends without its end marker at offset " + offset);
      }
      offset++;
      if (kind == FrameFormat.KIND_END) {
        readFully(scratch, 8, "end marker");
        long total = FrameFormat.getLong(scratch, 0);
        if (total != streamTotal) {
          throw corrupt("end marker says the stream holds " + Long.toUnsignedString(total)
              + " bytes, its frames hold " + streamTotal);
        }
        inStream = false;
        continue;
      }
      if (kind != FrameFormat.KIND_COMPRESSED && kind != FrameFormat.KIND_STORED) {
        throw corrupt("unknown frame kind " + kind);
      }
      readFully(scratch, 12, "frame header");
      long length = FrameFormat.getUnsignedInt(scratch, 0);
      long packed = FrameFormat.getUnsignedInt(scratch, 4);
      if (length < 1 || length > blockSize) {
        throw corrupt("frame announces " + length + " bytes, outside 1 to the block size "
            + blockSize);
      }
      if (kind == FrameFormat.KIND_STORED ? packed != length : packed < 1 || packed >= length) {
        throw corrupt("payload length " + packed + " does not fit a "
            + (kind == FrameFormat.KIND_STORED ? "stored" : "compressed") + " frame of "
            + length + " bytes");
      }
      frameKind = kind;
      frameLength = (int) length;
      payloadLength = (int) packed;
      frameAdler = (int) FrameFormat.getUnsignedInt(scratch, 8);
      headerRead = true;
    }
    return true;
  }

  /**
   * Reads a stream header, or notes the clean end of the input after a
   * stream: nothing at all after an end marker ends the input.
   */
  private void readStreamHeader() throws IOException {
    frameOffset = offset;
    int n = in.readNBytes(scratch, 0, FrameFormat.HEADER_LENGTH);
    offset += n;
    if (n == 0 && sawStream) {
      finished = true;
      return;
    }
    boolean magic = n >= 4 && Arrays.equals(scratch, 0, 4, FrameFormat.MAGIC, 0, 4);
    if (sawStream && !magic) {
      throw corrupt("bytes after the end of a stream that do not start another");
    }
    if (n < FrameFormat.HEADER_LENGTH) {
      throw new EOFException((n == 0 ? "empty input: no framed stream" : "truncated stream header")
          + " at offset " + frameOffset + " (" + n + " of " + FrameFormat.HEADER_LENGTH
          + " bytes)");
    }
    if (!magic) {
      throw corrupt("not a framed stream (no magic number)");
    }
    if (scratch[4] != FrameFormat.VERSION) {
      throw corrupt("unknown format version " + (scratch[4] & 0xFF));
    }
    Codec codec = FrameFormat.codecOf(scratch[5] & 0xFF);
    if (codec == null) {
      throw corrupt("unknown codec " + (scratch[5] & 0xFF));
    }
    if (scratch[6] != 0 || scratch[7] != 0) {
      throw corrupt("reserved header bytes are not zero");
    }
    long size = FrameFormat.getUnsignedInt(scratch, 8);
    if (size < 1 || size > FrameFormat.MAX_BLOCK_SIZE) {
      throw corrupt("block size " + size + " outside 1 to " + FrameFormat.MAX_BLOCK_SIZE);
    }
    compressor = NativeCompressorFactory.getCompressor(codec);
    blockSize = (int) size;
    inStream = true;
    sawStream = true;
    streamTotal = 0;
  }

  /**
   * Uncompresses the frame whose header was read into dst[off, off + length)
   * and checks it; returns its length.
   */
  private int decodeFrame(byte[] dst, int off) throws IOException {
    headerRead = false;
    int length = frameLength;
    if (frameKind == FrameFormat.KIND_STORED) {
      readFullyAt(dst, off, length, "stored frame");
    } else {
      // A compressed payload is shorter than its frame, so within the block
      // size.
      if (payload.length < payloadLength) {
        payload = new byte[Math.max(payloadLength, Math.min(blockSize, 2 * payload.length))];
      }
      readFullyAt(payload, 0, payloadLength, "compressed frame");
      int n;
      try {
        n = compressor.uncompress(payload, 0, payloadLength, dst, off, length);
      } catch (CompressionException | ArrayIndexOutOfBoundsException e) {
        throw corrupt("payload does not uncompress to " + length + " bytes", e);
      }
      if (n != length) {
        throw corrupt("payload uncompresses to " + n + " bytes, not " + length);
      }
    }
    int adler = FastAdler32.of(dst, off, length);
    if (adler != frameAdler) {
      throw corrupt(String.format("checksum mismatch: frame says %08x, data gives %08x",
          frameAdler, adler));
    }
    streamTotal += length;
    return length;
  }

  /** The block, grown to hold a frame of n bytes (at most the block size). */
  private byte[] blockFor(int n) {
    if (block.length < n) {
      block = new byte[Math.max(n, Math.min(blockSize, 2 * block.length))];
    }
    return block;
  }

  private void readFully(byte[] b, int n, String what) throws IOException {
    readFullyAt(b, 0, n, what);
  }

  private void readFullyAt(byte[] b, int off, int n, String what) throws IOException {
    int done = 0;
    while (done < n) {
      int k = in.read(b, off + done, n - done);
      if (k < 0) {
        throw new EOFException("truncated " + what + " at offset " + frameOffset + " ("
            + done + " of " + n + " bytes)");
      }
      done += k;
      offset += k;
    }
  }

  private IOException corrupt(String what) {
    return new IOException(what + " at offset " + frameOffset);
  }

  private IOException corrupt(String what, Throwable cause) {
    return new IOException(what + " at offset " + frameOffset, cause);
  }
}
