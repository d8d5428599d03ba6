package com.tavro.common.compression;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * Loads the native library {@code libtavro.so} once per class loader.
 *
 * <p>It tries, in order: the file named by the system property
 * {@code tavro.library.path}; {@code libtavro.so} on
 * {@code java.library.path}; and the copy the jar carries for x86-64 Linux,
 * written to a private temporary directory (mode 0700, a fresh name), checked
 * against the SHA-256 digest stored beside it in the jar, loaded, and removed
 * again at once (the loaded library stays mapped). A class loader that finds
 * the first two taken by another class loader (a virtual machine loads one
 * library file into one class loader only) gets its own copy this way.
 */
public final class NativeLibrary {
  /** System property holding an explicit path to the library file. */
  public static final String PATH_PROPERTY = "tavro.library.path";

  /** The platforms whose library the jar carries. */
  static final List<String> BUNDLED_PLATFORMS = List.of("linux-x86_64");

  private static final String LIBRARY = "libtavro.so";

  private static boolean loaded;

  private NativeLibrary() {}

  /**
   * Loads the library unless it is loaded already.
   *
   * @throws UnsatisfiedLinkError if no way worked; its message says what
   *     each attempt found
   */
  public static synchronized void load() {
    if (loaded) {
      return;
    }
    List<String> failures = new ArrayList<>();
    String path = System.getProperty(PATH_PROPERTY);
    if (path != null && !path.isEmpty()) {
      try {
        System.load(path);
        loaded = true;
        return;
      } catch (UnsatisfiedLinkError e) {
        failures.add(PATH_PROPERTY + "=" + path + ": " + e.getMessage());
      }
    }
    try {
      System.loadLibrary("tavro");
      loaded = true;
      return;
    } catch (UnsatisfiedLinkError e) {
      failures.add("java.library.path: " + e.getMessage());
    }
    try {
      loadBundled();
      loaded = true;
    } catch (IOException | UnsatisfiedLinkError e) {
      failures.add("bundled copy: " + e.getMessage());
      throw new UnsatisfiedLinkError("cannot load " + LIBRARY + ": " + String.join("; ", failures));
    }
  }

  /** The running platform as the jar names it, e.g. "linux-x86_64". */
  static String platform() {
    String os = System.getProperty("os.name", "unknown").toLowerCase(Locale.ROOT);
    String arch = System.getProperty("os.arch", "unknown").toLowerCase(Locale.ROOT);
    if (arch.equals("amd64") || arch.equals("x86_64")) {
      arch = "x86_64";
    }
    return os.replace(' ', '_') + "-" + arch;
  }

  private static void loadBundled() throws IOException {
    loadBundled(platform());
  }

  /** Unpacks and loads the jar's library for the platform. */
  static void loadBundled(String platform) throws IOException {
    if (!BUNDLED_PLATFORMS.contains(platform)) {
      throw new UnsatisfiedLinkError("no native library for platform " + platform
          + "; this jar carries one for " + String.join(", ", BUNDLED_PLATFORMS));
    }
    String resource = "native/" + platform + "/" + LIBRARY;
    String expected;
    try (InputStream digest = NativeLibrary.class.getResourceAsStream(resource + ".sha256")) {
      if (digest == null) {
        throw new UnsatisfiedLinkError("the jar carries no " + resource);
      }
      // "hex  name" as sha256sum writes it.
      expected = new String(digest.readAllBytes(), StandardCharsets.US_ASCII).trim().split("\\s+")[0];
    }
    Path dir = Files.createTempDirectory("tavro-",
        PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
    Path file = dir.resolve(LIBRARY);
    try {
      try (InputStream in = NativeLibrary.class.getResourceAsStream(resource)) {
        if (in == null) {
          throw new UnsatisfiedLinkError("the jar carries no " + resource);
        }
        extract(in, file, expected);
      }
      System.load(file.toString());
    } finally {
      Files.deleteIfExists(file);
      Files.deleteIfExists(dir);
    }
  }

  /**
   * Copies in to file, refusing (and removing) a copy whose SHA-256 is not
   * the expected hex digest.
   */
  static void extract(InputStream in, Path file, String expectedSha256) throws IOException {
    MessageDigest sha256;
    try {
      sha256 = MessageDigest.getInstance("SHA-256");
    } catch (NoSuchAlgorithmException e) {
      throw new IOException(e);
    }
    try (OutputStream out = Files.newOutputStream(file)) {
      byte[] buffer = new byte[1 << 16];
      for (int n; (n = in.read(buffer)) > 0; ) {
        sha256.update(buffer, 0, n);
        out.write(buffer, 0, n);
      }
    }
    StringBuilder actual = new StringBuilder();
    for (byte b : sha256.digest()) {
      actual.append(String.format("%02x", b));
    }
    if (!actual.toString().equalsIgnoreCase(expectedSha256)) {
      Files.deleteIfExists(file);
      throw new IOException("bundled " + LIBRARY + " is damaged: SHA-256 " + actual
          + ", expected " + expectedSha256);
    }
  }
}
