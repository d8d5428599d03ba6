package com.tavro.common.compression.tools;

import com.tavro.common.compression.Codec;
import com.tavro.common.compression.NativeCompressorFactory;
import com.tavro.common.compression.NativeLibrary;
import java.io.File;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * The codecs timed from C++ with no JNI call in the timed loop: the speed
 * the library itself reaches, for the benchmark to set each Java path
 * against. Backed by the benchmark-only library
 * {@code libtavro_native_timer.so}, which links {@code libtavro.so}.
 *
 * <p>Each method works on the first {@code inLength} bytes of {@code in} and
 * the whole capacity of {@code out}, both direct buffers; positions and
 * limits are ignored and left alone.
 */
final class NativeTimer {
  /** System property naming the library file. */
  static final String PATH_PROPERTY = "tavro.nativeTimer";
  private static final String NAME = "tavro_native_timer";

  private NativeTimer() {}

  /**
   * Loads the library: from the file named by {@link #PATH_PROPERTY}, else
   * from beside libtavro.so: the folder of {@code tavro.library.path} when
   * that is set, then the first folder on {@code java.library.path} that
   * holds it. libtavro.so is loaded first, so that both share one copy.
   *
   * @return null when loaded, else why not
   */
  static String load() {
    NativeCompressorFactory.getCompressor(Codec.SPROCK);
    String path = System.getProperty(PATH_PROPERTY);
    if (path == null || path.isEmpty()) {
      path = findOnLibraryPath();
      if (path == null) {
        return System.mapLibraryName(NAME) + " not found on java.library.path ("
            + System.getProperty("java.library.path") + ") and -D" + PATH_PROPERTY
            + " not given";
      }
    }
    try {
      System.load(Paths.get(path).toAbsolutePath().toString());
      return null;
    } catch (UnsatisfiedLinkError e) {
      return "cannot load " + path + ": " + e.getMessage();
    }
  }

  private static String findOnLibraryPath() {
    String folders = System.getProperty("java.library.path", "");
    String tavro = System.getProperty(NativeLibrary.PATH_PROPERTY);
    if (tavro != null && !tavro.isEmpty()) {
      Path parent = Paths.get(tavro).toAbsolutePath().getParent();
      folders = parent + File.pathSeparator + folders;
    }
    for (String folder : folders.split(File.pathSeparator)) {
      if (folder.isEmpty()) {
        continue;
      }
      Path candidate = Paths.get(folder, System.mapLibraryName(NAME));
      if (Files.isRegularFile(candidate)) {
        return candidate.toString();
      }
    }
    return null;
  }

  /**
   * Compresses {@code in} into {@code out} {@code repetitions} times with
   * the codec of that {@link Codec} name; the elapsed nanoseconds, or -1 if
   * a call failed.
   */
  static native long timeCompress(String codec, ByteBuffer in, int inLength, ByteBuffer out,
      int repetitions);

  /** Uncompresses like {@link #timeCompress}; the elapsed nanoseconds, or -1. */
  static native long timeUncompress(String codec, ByteBuffer in, int inLength, ByteBuffer out,
      int repetitions);

  /** Compresses once; the bytes written, or -1 if they did not fit. */
  static native long compress(String codec, ByteBuffer in, int inLength, ByteBuffer out);

  /** Uncompresses once; the bytes written, or -1 on bad data or no room. */
  static native long uncompress(String codec, ByteBuffer in, int inLength, ByteBuffer out);
}
