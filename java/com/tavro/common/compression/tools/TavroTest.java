package com.tavro.common.compression.tools;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.tavro.common.compression.Codec;
import com.tavro.common.compression.FramedOutputStream;
import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Random;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The command-line tool, run in-process on files in a temporary folder. */
class TavroTest {
  @TempDir Path dir;
  private byte[] data;
  private ByteArrayOutputStream out;
  private ByteArrayOutputStream err;

  @BeforeEach
  void setUp() throws IOException {
    StringBuilder sb = new StringBuilder();
    Random random = new Random(1);
    while (sb.length() < 300_000) {
      sb.append("line ").append(random.nextInt(5000)).append(" of the sample\n");
    }
    data = sb.toString().getBytes(StandardCharsets.US_ASCII);
    Files.write(dir.resolve("a.txt"), data);
  }

  /** Runs the tool with paths relative to the temporary folder. */
  private int run(byte[] stdin, OutputStream stdout, String... args) {
    err = new ByteArrayOutputStream();
    String[] resolved = Arrays.stream(args)
        .map(a -> a.startsWith("@") ? dir.resolve(a.substring(1)).toString() : a)
        .toArray(String[]::new);
    Tavro tool = new Tavro(new ByteArrayInputStream(stdin), stdout,
        new PrintStream(err, true, StandardCharsets.UTF_8), false);
    return tool.run(resolved);
  }

  private int run(String... args) {
    out = new ByteArrayOutputStream();
    return run(new byte[0], out, args);
  }

  private String errors() {
    return err.toString(StandardCharsets.UTF_8);
  }

  private static byte[] streamed(byte[] data, Codec codec) throws IOException {
    ByteArrayOutputStream framed = new ByteArrayOutputStream();
    try (FramedOutputStream stream = new FramedOutputStream(framed, codec)) {
      stream.write(data);
    }
    return framed.toByteArray();
  }

  private String[] leftovers() throws IOException {
    try (Stream<Path> files = Files.list(dir)) {
      return files.map(p -> p.getFileName().toString()).sorted().toArray(String[]::new);
    }
  }

  @Test
  void compressAndDecompressReplaceTheFile() throws IOException {
    assertEquals(0, run("--codec", "tessel", "@a.txt"), errors());
    assertArrayEquals(new String[] {"a.txt.tvr"}, leftovers());
    // The same bytes the stream classes write.
    assertArrayEquals(streamed(data, Codec.TESSEL), Files.readAllBytes(dir.resolve("a.txt.tvr")));
    assertEquals(0, run("decompress", "@a.txt.tvr"), errors());
    assertArrayEquals(new String[] {"a.txt"}, leftovers());
    assertArrayEquals(data, Files.readAllBytes(dir.resolve("a.txt")));
    assertEquals("", errors());
  }

  @Test
  void keepStdoutAndStdin() throws IOException {
    assertEquals(0, run("-k", "@a.txt"));
    assertArrayEquals(new String[] {"a.txt", "a.txt.tvr"}, leftovers());
    assertEquals(0, run("-c", "@a.txt"));
    assertArrayEquals(streamed(data, Codec.SPROCK), out.toByteArray());
    assertEquals(0, run("-d", "-c", "@a.txt.tvr"));
    assertArrayEquals(data, out.toByteArray());
    assertArrayEquals(new String[] {"a.txt", "a.txt.tvr"}, leftovers());

    ByteArrayOutputStream packed = new ByteArrayOutputStream();
    assertEquals(0, run(data, packed));
    ByteArrayOutputStream restored = new ByteArrayOutputStream();
    assertEquals(0, run(packed.toByteArray(), restored, "decompress", "-"));
    assertArrayEquals(data, restored.toByteArray());
  }

  /** {arguments, exit status, what standard error must say}. */
  @Test
  void refusalsAndWarnings() throws IOException {
    Files.write(dir.resolve("b.txt"), data);
    Files.write(dir.resolve("b.txt.tvr"), new byte[] {1, 2, 3});
    Files.createDirectory(dir.resolve("sub"));
    Files.write(dir.resolve("c.tvr"), Arrays.copyOf(streamed(data, Codec.SPROCK), 5000));
    Files.write(dir.resolve("d.tvr"), new byte[] {1, 2, 3});
    Object[][] cases = {
      {new String[] {"@missing"}, 1, "missing: No such file"},
      {new String[] {"@b.txt"}, 1, "b.txt.tvr already exists (use -f to overwrite)"},
      {new String[] {"@sub"}, 2, "sub is a directory -- ignored"},
      {new String[] {"-d", "@b.txt"}, 2, "b.txt: unknown suffix -- ignored"},
      {new String[] {"@b.txt.tvr"}, 2, "already has the .tvr suffix -- unchanged"},
      {new String[] {"-d", "@c.tvr"}, 1, "c.tvr: truncated compressed frame at offset"},
      {new String[] {"-d", "@d.tvr"}, 1, "d.tvr: truncated stream header at offset 0"},
      {new String[] {"test", "@c.tvr"}, 1, "truncated compressed frame"},
      {new String[] {"--bogus"}, 1, "unknown option --bogus"},
      {new String[] {"--codec", "zip"}, 1, "unknown codec: zip"},
      {new String[] {"--block-size", "5M", "@a.txt"}, 1, "block size 5M is not 1 to 4M"},
      {new String[] {"-k", "@sub", "@missing", "@a.txt"}, 1, "missing: No such file"},
    };
    for (Object[] c : cases) {
      String[] args = (String[]) c[0];
      assertEquals((int) c[1], run(args), String.join(" ", args) + ": " + errors());
      assertTrue(errors().contains((String) c[2]), errors());
    }
    // Nothing was overwritten or left half-written; the good file went through.
    assertArrayEquals(
        new String[] {"a.txt", "a.txt.tvr", "b.txt", "b.txt.tvr", "c.tvr", "d.tvr", "sub"},
        leftovers());
    assertArrayEquals(new byte[] {1, 2, 3}, Files.readAllBytes(dir.resolve("b.txt.tvr")));
    assertEquals(0, run("-f", "@b.txt"), errors());
    assertArrayEquals(streamed(data, Codec.SPROCK), Files.readAllBytes(dir.resolve("b.txt.tvr")));
    assertEquals(0, run("--help"));
    assertTrue(out.toString(StandardCharsets.UTF_8).startsWith("usage: tavro"));
  }

  @Test
  void failedWritesAreErrors() {
    OutputStream full = new OutputStream() {
      @Override
      public void write(int b) throws IOException {
        throw new IOException("No space left on device");
      }
    };
    assertEquals(1, run(new byte[0], full, "-c", "@a.txt"));
    assertTrue(errors().contains("a.txt: No space left on device"), errors());
    assertTrue(Files.exists(dir.resolve("a.txt")));
  }

  @Test
  void testAndList() throws IOException {
    assertEquals(0, run("-k", "--codec", "tessel", "@a.txt"));
    assertEquals(0, run("test", "@a.txt.tvr"), errors());
    assertEquals(0, out.size());
    assertEquals(0, run("list", "@a.txt.tvr"), errors());
    String[] lines = out.toString(StandardCharsets.UTF_8).split("\n");
    assertEquals(2, lines.length);
    assertTrue(lines[0].contains("compressed") && lines[0].contains("uncompressed"), lines[0]);
    long size = Files.size(dir.resolve("a.txt.tvr"));
    assertTrue(lines[1].matches(" *" + size + " +" + data.length + " +[0-9.]+% tessel .*a\\.txt"),
        lines[1]);
    assertFalse(errors().contains("tavro"), errors());
  }
}
