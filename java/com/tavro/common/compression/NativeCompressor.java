package com.tavro.common.compression;

import java.lang.ref.SoftReference;
import java.nio.ByteBuffer;
import java.util.Arrays;
import java.util.Objects;

/**
 * Compresses and uncompresses byte arrays and buffers with one codec of the
 * native library. Obtain instances from {@link NativeCompressorFactory}.
 *
 * <p>Instances are immutable and thread-safe. Methods check their arguments
 * and throw {@link NullPointerException}, {@link IndexOutOfBoundsException}
 * or {@link IllegalArgumentException} for bad ones (an input and output
 * region that overlap included); an output region too small for the result
 * gives an {@link ArrayIndexOutOfBoundsException} ("output buffer
 * overflowed"), and data that cannot be uncompressed a
 * {@link CompressionException}.
 *
 * <p>Byte arrays are read and written in place: the native code holds them
 * with the JNI critical-region calls for the length of one call, which may
 * delay a garbage collection in another thread for as long as the call
 * runs. Callers with very large arrays and strict pause goals can pass
 * direct buffers instead, or work in smaller pieces.
 */
public final class NativeCompressor {
  static {
    NativeLibrary.load();
  }

  // compress(byte[]) writes into a per-thread scratch array of the
  // worst-case size and copies out only what was written, instead of
  // allocating (and zeroing, and on a fresh heap page-faulting) a worst-case
  // array on every call. Up to SCRATCH_LIMIT bytes the scratch is held
  // strongly; a larger one softly, so that the collector may take it back
  // when memory runs short.
  private static final int SCRATCH_LIMIT = 1 << 21;
  private static final ThreadLocal<byte[]> SCRATCH = ThreadLocal.withInitial(() -> new byte[0]);
  private static final ThreadLocal<SoftReference<byte[]>> LARGE_SCRATCH =
      ThreadLocal.withInitial(() -> new SoftReference<>(null));

  private final Codec codec;
  private final long handle;

  NativeCompressor(Codec codec, long handle) {
    this.codec = codec;
    this.handle = handle;
  }

  /**
   * The codec this compressor uses.
   *
   * @return the codec
   */
  public Codec codec() {
    return codec;
  }

  /**
   * An upper bound on the compressed size of any input of the given length.
   *
   * @param length the input length
   * @return the most bytes the compressed form can take
   * @throws IllegalArgumentException if length is negative
   */
  public long maxCompressedLength(int length) {
    if (length < 0) {
      throw new IllegalArgumentException("negative length: " + length);
    }
    return rawMaxCompressedLength(handle, length);
  }

  /**
   * Compresses a whole array into a new array of exactly the result.
   *
   * @param input the bytes to compress
   * @return the compressed bytes
   */
  public byte[] compress(byte[] input) {
    return compress(input, 0, input.length);
  }

  /**
   * Compresses {@code length} bytes of {@code input} from {@code offset}.
   *
   * @param input the array holding the bytes to compress
   * @param offset where they start
   * @param length how many there are
   * @return the compressed bytes, in a new array of exactly their length
   * @throws IndexOutOfBoundsException if the region is not inside the array
   */
  public byte[] compress(byte[] input, int offset, int length) {
    Objects.checkFromIndexSize(offset, length, input.length);
    int bound = outputBound(length);
    byte[] output = scratch(bound);
    int written = rawCompress(handle, input, offset, length, output, 0, bound);
    return Arrays.copyOf(output, written);
  }

  /**
   * Compresses a region of {@code input} into {@code output} from
   * {@code outOffset} to its end.
   *
   * @param input the array holding the bytes to compress
   * @param inOffset where they start
   * @param inLength how many there are
   * @param output the array to write into
   * @param outOffset where to write
   * @return the number of bytes written
   * @throws ArrayIndexOutOfBoundsException if the result does not fit; the
   *     bytes that fit have been written
   * @throws IllegalArgumentException if the two regions overlap
   */
  public int compress(byte[] input, int inOffset, int inLength, byte[] output, int outOffset) {
    Objects.checkFromIndexSize(inOffset, inLength, input.length);
    Objects.checkIndex(outOffset, output.length + 1);
    return rawCompress(handle, input, inOffset, inLength, output, outOffset,
        output.length - outOffset);
  }

  /**
   * Compresses a region of {@code input} into
   * {@code output[outOffset, outOffset + outLength)}.
   *
   * @param input the array holding the bytes to compress
   * @param inOffset where they start
   * @param inLength how many there are
   * @param output the array to write into
   * @param outOffset where to write
   * @param outLength the room there
   * @return the number of bytes written
   * @throws ArrayIndexOutOfBoundsException if the result does not fit; the
   *     bytes that fit have been written
   * @throws IllegalArgumentException if the two regions overlap
   */
  public int compress(byte[] input, int inOffset, int inLength, byte[] output, int outOffset,
      int outLength) {
    Objects.checkFromIndexSize(inOffset, inLength, input.length);
    Objects.checkFromIndexSize(outOffset, outLength, output.length);
    return rawCompress(handle, input, inOffset, inLength, output, outOffset, outLength);
  }

  /**
   * Compresses the remaining bytes of {@code input} into {@code output} and
   * advances both positions. Direct buffers are read and written in place.
   *
   * @param input the bytes to compress, from its position to its limit
   * @param output where to write them, from its position
   * @return the number of bytes written
   * @throws ArrayIndexOutOfBoundsException if the result does not fit in the
   *     remaining space of {@code output} (its position is then unchanged)
   * @throws IllegalArgumentException if {@code output} is read-only, or the
   *     two regions overlap
   */
  public int compress(ByteBuffer input, ByteBuffer output) {
    Objects.requireNonNull(input, "input");
    Objects.requireNonNull(output, "output");
    if (output.isReadOnly()) {
      throw new IllegalArgumentException("output buffer is read-only");
    }
    int inLength = input.remaining();
    int written;
    if (input.isDirect() && output.isDirect()) {
      written = rawCompressDirect(handle, input, input.position(), inLength,
          output, output.position(), output.remaining());
    } else if (input.hasArray() && output.hasArray()) {
      written = rawCompress(handle, input.array(), input.arrayOffset() + input.position(),
          inLength, output.array(), output.arrayOffset() + output.position(),
          output.remaining());
    } else {
      byte[] compressed = compress(toArray(input.duplicate()));
      if (compressed.length > output.remaining()) {
        throw new ArrayIndexOutOfBoundsException("output buffer overflowed");
      }
      output.duplicate().put(compressed);
      written = compressed.length;
    }
    input.position(input.limit());
    output.position(output.position() + written);
    return written;
  }

  /**
   * Uncompresses a whole array into a new array of exactly the result.
   *
   * @param input the compressed bytes
   * @return the uncompressed bytes
   * @throws CompressionException if the data is corrupt, or announces more
   *     than a Java array can hold
   */
  public byte[] uncompress(byte[] input) {
    return uncompress(input, 0, input.length);
  }

  /**
   * Uncompresses {@code length} bytes of {@code input} from {@code offset}.
   *
   * @param input the array holding the compressed bytes
   * @param offset where they start
   * @param length how many there are
   * @return the uncompressed bytes, in a new array of exactly their length
   * @throws CompressionException if the data is corrupt, or announces more
   *     than a Java array can hold
   * @throws IndexOutOfBoundsException if the region is not inside the array
   */
  public byte[] uncompress(byte[] input, int offset, int length) {
    Objects.checkFromIndexSize(offset, length, input.length);
    byte[] result = rawUncompressNewBuffer(handle, input, offset, length);
    if (result == null) {
      throw new CompressionException("uncompressed length exceeds the largest Java array");
    }
    return result;
  }

  /**
   * Uncompresses a region of {@code input} into {@code output} from
   * {@code outOffset} to its end.
   *
   * @param input the array holding the compressed bytes
   * @param inOffset where they start
   * @param inLength how many there are
   * @param output the array to write into
   * @param outOffset where to write
   * @return the number of bytes written
   * @throws ArrayIndexOutOfBoundsException if the result does not fit
   * @throws CompressionException if the data is corrupt
   * @throws IllegalArgumentException if the two regions overlap
   */
  public int uncompress(byte[] input, int inOffset, int inLength, byte[] output, int outOffset) {
    Objects.checkFromIndexSize(inOffset, inLength, input.length);
    Objects.checkIndex(outOffset, output.length + 1);
    return rawUncompress(handle, input, inOffset, inLength, output, outOffset,
        output.length - outOffset);
  }

  /**
   * Uncompresses a region of {@code input} into
   * {@code output[outOffset, outOffset + outLength)}.
   *
   * @param input the array holding the compressed bytes
   * @param inOffset where they start
   * @param inLength how many there are
   * @param output the array to write into
   * @param outOffset where to write
   * @param outLength the room there
   * @return the number of bytes written
   * @throws ArrayIndexOutOfBoundsException if the result does not fit
   * @throws CompressionException if the data is corrupt
   * @throws IllegalArgumentException if the two regions overlap
   */
  public int uncompress(byte[] input, int inOffset, int inLength, byte[] output, int outOffset,
      int outLength) {
    Objects.checkFromIndexSize(inOffset, inLength, input.length);
    Objects.checkFromIndexSize(outOffset, outLength, output.length);
    return rawUncompress(handle, input, inOffset, inLength, output, outOffset, outLength);
  }

  /**
   * Uncompresses the remaining bytes of {@code input} into {@code output} and
   * advances both positions. Direct buffers are read and written in place.
   *
   * @param input the compressed bytes, from its position to its limit
   * @param output where to write the result, from its position
   * @return the number of bytes written
   * @throws ArrayIndexOutOfBoundsException if the result does not fit in the
   *     remaining space of {@code output} (its position is then unchanged)
   * @throws CompressionException if the data is corrupt
   * @throws IllegalArgumentException if {@code output} is read-only, or the
   *     two regions overlap
   */
  public int uncompress(ByteBuffer input, ByteBuffer output) {
    Objects.requireNonNull(input, "input");
    Objects.requireNonNull(output, "output");
    if (output.isReadOnly()) {
      throw new IllegalArgumentException("output buffer is read-only");
    }
    if (input.isDirect() && output.isDirect()) {
      int written = rawUncompressDirect(handle, input, input.position(), input.remaining(),
          output, output.position(), output.remaining());
      input.position(input.limit());
      output.position(output.position() + written);
      return written;
    }
    byte[] in;
    int inOffset;
    int inLength = input.remaining();
    if (input.hasArray()) {
      in = input.array();
      inOffset = input.arrayOffset() + input.position();
    } else {
      in = toArray(input.duplicate());
      inOffset = 0;
    }
    int written;
    if (output.hasArray()) {
      written = rawUncompress(handle, in, inOffset, inLength, output.array(),
          output.arrayOffset() + output.position(), output.remaining());
    } else {
      byte[] out = new byte[output.remaining()];
      written = rawUncompress(handle, in, inOffset, inLength, out, 0, out.length);
      output.duplicate().put(out, 0, written);
    }
    input.position(input.limit());
    output.position(output.position() + written);
    return written;
  }

  /**
   * The uncompressed length announced by compressed data, read from its
   * header only.
   *
   * @param input the array holding the compressed bytes
   * @param offset where they start
   * @param length how many there are
   * @return the announced length
   * @throws CompressionException if the header cannot be read, or announces
   *     more than a Java array can hold
   */
  public int getUncompressedLength(byte[] input, int offset, int length) {
    Objects.checkFromIndexSize(offset, length, input.length);
    int announced = rawGetUncompressedLength(handle, input, offset, length);
    if (announced < 0) {
      throw new CompressionException("uncompressed length exceeds the largest Java array");
    }
    return announced;
  }

  /**
   * The announced uncompressed length of a whole compressed array.
   *
   * @param input the compressed bytes
   * @return the announced length
   * @throws CompressionException if the header cannot be read, or announces
   *     more than a Java array can hold
   */
  public int getUncompressedLength(byte[] input) {
    return getUncompressedLength(input, 0, input.length);
  }

  @Override
  public String toString() {
    return "NativeCompressor[" + codec + "]";
  }

  private int outputBound(int length) {
    long bound = rawMaxCompressedLength(handle, length);
    if (bound > Integer.MAX_VALUE - 8) {
      throw new IllegalArgumentException("input too large for an array result: " + length);
    }
    return (int) bound;
  }

  /** This thread's scratch array, grown to at least size bytes. */
  private static byte[] scratch(int size) {
    if (size <= SCRATCH_LIMIT) {
      byte[] scratch = SCRATCH.get();
      if (scratch.length < size) {
        scratch = new byte[Math.max(size, Math.min(SCRATCH_LIMIT, scratch.length * 2))];
        SCRATCH.set(scratch);
      }
      return scratch;
    }
    byte[] scratch = LARGE_SCRATCH.get().get();
    if (scratch == null || scratch.length < size) {
      scratch = new byte[size];
      LARGE_SCRATCH.set(new SoftReference<>(scratch));
    }
    return scratch;
  }

  private static byte[] toArray(ByteBuffer buffer) {
    byte[] bytes = new byte[buffer.remaining()];
    buffer.get(bytes);
    return bytes;
  }

  // The raw native methods. Offsets and lengths are checked natively too;
  // failures raise the exceptions named in the class comment.

  static native int rawCompress(long handle, byte[] in, int inOffset, int inLength,
      byte[] out, int outOffset, int outLength);

  static native int rawCompressDirect(long handle, ByteBuffer inBuf, int inOffset, int inLength,
      ByteBuffer outBuf, int outOffset, int outLength);

  static native long rawMaxCompressedLength(long handle, int length);

  static native int rawUncompress(long handle, byte[] in, int inOffset, int inLength,
      byte[] out, int outOffset, int outLength);

  static native int rawUncompressDirect(long handle, ByteBuffer inBuf, int inOffset,
      int inLength, ByteBuffer outBuf, int outOffset, int outLength);

  static native byte[] rawUncompressNewBuffer(long handle, byte[] in, int inOffset,
      int inLength);

  static native int rawGetUncompressedLength(long handle, byte[] in, int inOffset,
      int inLength);
}
