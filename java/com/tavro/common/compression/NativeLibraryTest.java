package com.tavro.common.compression;

import static com.tavro.common.compression.TestData.text;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.MessageDigest;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class NativeLibraryTest {
  /**
   * Two class loaders, each with the jar: the virtual machine gives a library
   * file to one class loader only, so each of them (this test's loader has
   * the library from java.library.path) must get its own unpacked copy.
   */
  @Test
  void twoClassLoadersLoadTheJar() throws Exception {
    String jar = System.getProperty("tavro.jar", "");
    Assumptions.assumeTrue(!jar.isEmpty(), "set -Dtavro.jar to the bundled jar");
    byte[] data = text(10000, 1);
    byte[] expected = NativeCompressorFactory.getSprockCompressor().compress(data);
    Class<?>[] factories = new Class<?>[2];
    for (int i = 0; i < 2; i++) {
      try (URLClassLoader loader = new URLClassLoader(new URL[] {Paths.get(jar).toUri().toURL()},
          ClassLoader.getPlatformClassLoader())) {
        Class<?> factory = loader.loadClass(NativeCompressorFactory.class.getName());
        Object sprock = factory.getMethod("getSprockCompressor").invoke(null);
        Method compress = sprock.getClass().getMethod("compress", byte[].class);
        assertArrayEquals(expected, (byte[]) compress.invoke(sprock, (Object) data));
        factories[i] = factory;
      }
    }
    assertNotSame(factories[0], factories[1]);
    assertNotSame(NativeCompressorFactory.class, factories[0]);
  }

  @Test
  void otherPlatformsAreNamed() {
    UnsatisfiedLinkError e =
        assertThrows(UnsatisfiedLinkError.class, () -> NativeLibrary.loadBundled("mac_os_x-aarch64"));
    assertEquals("no native library for platform mac_os_x-aarch64; this jar carries one for"
        + " linux-x86_64", e.getMessage());
    assertEquals("linux-x86_64", NativeLibrary.platform());
  }

  @Test
  void unpackedCopyIsCheckedAgainstItsDigest(@TempDir Path dir) throws Exception {
    Path file = dir.resolve("libtavro.so");
    byte[] content = "not a library".getBytes();
    StringBuilder digest = new StringBuilder();
    for (byte b : MessageDigest.getInstance("SHA-256").digest(content)) {
      digest.append(String.format("%02x", b));
    }
    NativeLibrary.extract(new ByteArrayInputStream(content), file, digest.toString());
    assertArrayEquals(content, Files.readAllBytes(file));
    String wrong = (digest.charAt(0) == '0' ? "1" : "0") + digest.substring(1);
    IOException e = assertThrows(IOException.class,
        () -> NativeLibrary.extract(new ByteArrayInputStream(content), file, wrong));
    assertTrue(e.getMessage().contains("damaged"), e.getMessage());
    assertFalse(Files.exists(file));
  }
}
