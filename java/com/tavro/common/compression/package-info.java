/**
 * Fast block compression through the native library {@code libtavro.so}:
 * the codecs Sprock (speed) and Tessel (ratio) on byte arrays and direct
 * buffers ({@link com.tavro.common.compression.NativeCompressor}), framed
 * streams for data of any length
 * ({@link com.tavro.common.compression.FramedOutputStream},
 * {@link com.tavro.common.compression.FramedInputStream}), and the library's
 * Adler-32 ({@link com.tavro.common.compression.FastAdler32}).
 */
package com.tavro.common.compression;
