package com.tavro.common.compression.tools;

import com.tavro.common.compression.Codec;
import com.tavro.common.compression.FramedInputStream;
import com.tavro.common.compression.FramedOutputStream;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.FilterOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.file.AccessDeniedException;
import java.nio.file.DirectoryNotEmptyException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFileAttributes;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * The command-line tool (tools/tavro): compresses files into framed streams
 * (docs/stream_format.md) and back.
 *
 * <pre>
 * tavro [compress|decompress|test|list] [options] [file...]
 * </pre>
 *
 * Like other compressors' tools it replaces each FILE by FILE.tvr (and back),
 * keeping the input with -k, writing to standard output with -c, reading
 * standard input when no file (or "-") is given. It never overwrites an
 * existing file without -f, and writes into a temporary file beside the
 * output that is renamed only when everything went well, so a failure
 * leaves no partial output. Exit status: 0 when all went well, 1 after an
 * error, 2 after a warning (a file skipped) with no error.
 */
public final class Tavro {
  static final String SUFFIX = ".tvr";
  static final int OK = 0;
  static final int ERROR = 1;
  static final int WARNING = 2;

  private static final String USAGE = String.join("\n",
      "usage: tavro [compress|decompress|test|list] [options] [file...]",
      "",
      "  compress     replace each FILE by FILE" + SUFFIX + " (the default)",
      "  decompress   replace each FILE" + SUFFIX + " by FILE",
      "  test         check compressed files; write nothing",
      "  list         show sizes, ratio and codec of compressed files",
      "",
      "  --codec NAME       sprock (fast, the default) or tessel (smaller)",
      "  --block-size N     bytes per frame when compressing: 1 to 4M, default 64K",
      "  -k, --keep         keep the input files",
      "  -f, --force        overwrite existing output files",
      "  -c, --stdout       write to standard output, keep the input files",
      "  -q, --quiet        no warnings and no progress line",
      "  -h, --help         this text",
      "",
      "Without files, or with \"-\", reads standard input and writes standard output.",
      "Exit status: 0 success, 1 error, 2 warning (a file was skipped).");

  private enum Mode { COMPRESS, DECOMPRESS, TEST, LIST }

  private final InputStream stdin;
  private final OutputStream stdout;  // binary output
  private final PrintStream text;     // text output (help, list) on the same stream
  private final PrintStream stderr;
  private final boolean stderrIsTerminal;
  private Mode mode = Mode.COMPRESS;
  private Codec codec = Codec.SPROCK;
  private int blockSize = FramedOutputStream.DEFAULT_BLOCK_SIZE;
  private boolean keep;
  private boolean force;
  private boolean toStdout;
  private boolean quiet;
  private int status = OK;
  private boolean listHeaderShown;

  Tavro(InputStream stdin, OutputStream stdout, PrintStream stderr, boolean stderrIsTerminal) {
    this.stdin = stdin;
    this.stdout = stdout;
    this.text = new PrintStream(stdout, true, java.nio.charset.StandardCharsets.UTF_8);
    this.stderr = stderr;
    this.stderrIsTerminal = stderrIsTerminal;
  }

  public static void main(String[] args) {
    // Unbuffered descriptors: output goes out frame by frame, and a failed
    // write reports its reason (no space, broken pipe, closed descriptor).
    Tavro tool = new Tavro(new FileInputStream(FileDescriptor.in),
        new FileOutputStream(FileDescriptor.out), System.err, isTerminal(2));
    System.exit(tool.run(args));
  }

  /** Runs one command line; returns the exit status. */
  int run(String[] args) {
    List<String> files = new ArrayList<>();
    try {
      parse(args, files);
    } catch (HelpShown e) {
      return text.checkError() ? ERROR : OK;
    } catch (IllegalArgumentException e) {
      stderr.println("tavro: " + e.getMessage());
      stderr.println("Try 'tavro --help'.");
      return ERROR;
    }
    if (files.isEmpty()) {
      files.add("-");
    }
    for (String file : files) {
      if (file.equals("-")) {
        processStdin();
      } else {
        processFile(file);
      }
    }
    if (text.checkError() && status != ERROR) {
      error("error writing standard output");
    }
    return status;
  }

  private void parse(String[] args, List<String> files) {
    boolean optionsEnd = false;
    for (int i = 0; i < args.length; i++) {
      String a = args[i];
      if (optionsEnd || !a.startsWith("-") || a.equals("-")) {
        if (files.isEmpty() && !optionsEnd && i == 0 && commandOf(a) != null) {
          mode = commandOf(a);
        } else {
          files.add(a);
        }
        continue;
      }
      switch (a) {
        case "--":
          optionsEnd = true;
          break;
        case "-k":
        case "--keep":
          keep = true;
          break;
        case "-f":
        case "--force":
          force = true;
          break;
        case "-c":
        case "--stdout":
          toStdout = true;
          break;
        case "-q":
        case "--quiet":
          quiet = true;
          break;
        case "-d":
        case "--decompress":
          mode = Mode.DECOMPRESS;
          break;
        case "-t":
        case "--test":
          mode = Mode.TEST;
          break;
        case "-l":
        case "--list":
          mode = Mode.LIST;
          break;
        case "-h":
        case "--help":
          text.println(USAGE);
          throw new HelpShown();
        case "--codec":
          codec = Codec.fromName(value(args, ++i, a));
          break;
        case "--block-size":
          blockSize = parseSize(value(args, ++i, a));
          break;
        default:
          throw new IllegalArgumentException("unknown option " + a);
      }
    }
  }

  /** Thrown by --help to end the run without an error. */
  private static final class HelpShown extends IllegalArgumentException {
    private static final long serialVersionUID = 1L;
  }

  private static Mode commandOf(String word) {
    switch (word) {
      case "compress":
        return Mode.COMPRESS;
      case "decompress":
        return Mode.DECOMPRESS;
      case "test":
        return Mode.TEST;
      case "list":
        return Mode.LIST;
      default:
        return null;
    }
  }

  private static String value(String[] args, int i, String option) {
    if (i >= args.length) {
      throw new IllegalArgumentException(option + " needs a value");
    }
    return args[i];
  }

  static int parseSize(String text) {
    String t = text.toUpperCase(Locale.ROOT);
    long unit = 1;
    if (t.endsWith("K")) {
      unit = 1 << 10;
    } else if (t.endsWith("M")) {
      unit = 1 << 20;
    }
    try {
      long n = Long.parseLong(unit == 1 ? t : t.substring(0, t.length() - 1)) * unit;
      if (n >= 1 && n <= FramedOutputStream.MAX_BLOCK_SIZE) {
        return (int) n;
      }
    } catch (NumberFormatException e) {
      // reported below
    }
    throw new IllegalArgumentException("block size " + text + " is not 1 to 4M");
  }

  // ---- One input -----------------------------------------------------------

  private void processStdin() {
    if (mode == Mode.COMPRESS && !force && isTerminal(1)) {
      error("compressed data not written to a terminal (use -f to force)");
      return;
    }
    try {
      switch (mode) {
        case COMPRESS:
          compress(stdin, stdout, "(stdin)", -1);
          stdout.flush();
          break;
        case DECOMPRESS:
          decompress(stdin, stdout, "(stdin)", -1);
          stdout.flush();
          break;
        case TEST:
          decompress(stdin, OutputStream.nullOutputStream(), "(stdin)", -1);
          break;
        case LIST:
          list(stdin, "(stdin)", -1);
          break;
      }
    } catch (IOException | RuntimeException e) {
      error("(stdin): " + describe(e));
    }
  }

  private void processFile(String name) {
    Path input = Paths.get(name);
    if (Files.isDirectory(input)) {
      warning(name + " is a directory -- ignored");
      return;
    }
    if (!Files.exists(input, LinkOption.NOFOLLOW_LINKS) || !Files.exists(input)) {
      error(name + ": No such file");
      return;
    }
    if (!Files.isRegularFile(input)) {
      warning(name + " is not a regular file -- ignored");
      return;
    }
    long size;
    try {
      size = Files.size(input);
    } catch (IOException e) {
      error(name + ": " + describe(e));
      return;
    }
    switch (mode) {
      case TEST:
        try (InputStream in = Files.newInputStream(input)) {
          decompress(in, OutputStream.nullOutputStream(), name, size);
        } catch (IOException | RuntimeException e) {
          error(name + ": " + describe(e));
        }
        return;
      case LIST:
        try (InputStream in = Files.newInputStream(input)) {
          list(in, name, size);
        } catch (IOException | RuntimeException e) {
          error(name + ": " + describe(e));
        }
        return;
      default:
        break;
    }
    boolean compressing = mode == Mode.COMPRESS;
    if (compressing && name.endsWith(SUFFIX) && !force) {
      warning(name + " already has the " + SUFFIX + " suffix -- unchanged");
      return;
    }
    if (!compressing && !name.endsWith(SUFFIX)) {
      warning(name + ": unknown suffix -- ignored");
      return;
    }
    if (toStdout) {
      try (InputStream in = Files.newInputStream(input)) {
        if (compressing) {
          compress(in, stdout, name, size);
        } else {
          decompress(in, stdout, name, size);
        }
        stdout.flush();
      } catch (IOException | RuntimeException e) {
        error(name + ": " + describe(e));
      }
      return;
    }
    Path output = Paths.get(compressing ? name + SUFFIX
        : name.substring(0, name.length() - SUFFIX.length()));
    if (Files.exists(output, LinkOption.NOFOLLOW_LINKS) && !force) {
      error(output + " already exists (use -f to overwrite)");
      return;
    }
    writeFile(input, output, size, compressing);
  }

  /**
   * Writes output through a temporary file beside it, renamed over it only
   * when everything went well; removes the input unless kept.
   */
  private void writeFile(Path input, Path output, long size, boolean compressing) {
    Path dir = output.toAbsolutePath().getParent();
    Path temporary = null;
    try {
      temporary = Files.createTempFile(dir, "." + output.getFileName(), ".partial");
      try (InputStream in = Files.newInputStream(input);
          OutputStream out = Files.newOutputStream(temporary)) {
        if (compressing) {
          compress(in, out, input.toString(), size);
        } else {
          decompress(in, out, input.toString(), size);
        }
      }
      copyAttributes(input, temporary);
      Files.move(temporary, output, StandardCopyOption.REPLACE_EXISTING,
          StandardCopyOption.ATOMIC_MOVE);
      temporary = null;
      if (!keep) {
        Files.delete(input);
      }
    } catch (IOException | RuntimeException e) {
      error(input + ": " + describe(e));
    } finally {
      if (temporary != null) {
        try {
          Files.deleteIfExists(temporary);
        } catch (IOException e) {
          error(temporary + ": cannot remove the partial output: " + describe(e));
        }
      }
    }
  }

  /** The input's permissions and modification time, as far as they carry over. */
  private static void copyAttributes(Path from, Path to) {
    try {
      PosixFileAttributes attributes =
          Files.readAttributes(from, PosixFileAttributes.class);
      PosixFileAttributeView view = Files.getFileAttributeView(to, PosixFileAttributeView.class);
      view.setPermissions(attributes.permissions());
      view.setTimes(attributes.lastModifiedTime(), null, null);
    } catch (IOException | UnsupportedOperationException e) {
      // Best effort, as with other compressors.
    }
  }

  // ---- The work ----------------------------------------------------------------

  private void compress(InputStream in, OutputStream out, String name, long size)
      throws IOException {
    Progress progress = new Progress(name, size);
    OutputStream sink = new FilterOutputStream(out) {
      @Override
      public void write(byte[] b, int off, int len) throws IOException {
        out.write(b, off, len);
      }

      @Override
      public void close() throws IOException {
        flush();  // the caller closes the real output
      }
    };
    try (FramedOutputStream framed = new FramedOutputStream(sink, codec, blockSize)) {
      byte[] buffer = new byte[Math.max(blockSize, 1 << 16)];
      for (int n; (n = in.readNBytes(buffer, 0, buffer.length)) > 0; ) {
        framed.write(buffer, 0, n);
        progress.advance(n);
      }
    } finally {
      progress.clear();
    }
  }

  private long decompress(InputStream in, OutputStream out, String name, long size)
      throws IOException {
    CountingInputStream counted = new CountingInputStream(in);
    Progress progress = new Progress(name, size);
    FramedInputStream framed = new FramedInputStream(counted);
    long total = 0;
    try {
      byte[] buffer = new byte[1 << 16];
      for (int n; (n = framed.read(buffer)) > 0; ) {
        out.write(buffer, 0, n);
        total += n;
        progress.set(counted.count);
      }
    } finally {
      progress.clear();
    }
    return total;
  }

  private void list(InputStream in, String name, long size) throws IOException {
    CountingInputStream counted = new CountingInputStream(in);
    FramedInputStream framed = new FramedInputStream(counted);
    long total = framed.transferTo(OutputStream.nullOutputStream());
    long compressed = counted.count;
    if (!listHeaderShown) {
      text.printf("%14s %14s %7s %-7s %s%n", "compressed", "uncompressed", "ratio", "codec",
          "name");
      listHeaderShown = true;
    }
    String shown = name.endsWith(SUFFIX) ? name.substring(0, name.length() - SUFFIX.length())
        : name;
    text.printf("%14d %14d %6.1f%% %-7s %s%n", compressed, total,
        total == 0 ? 0.0 : 100.0 * compressed / total,
        framed.codec() == null ? "-" : framed.codec().name().toLowerCase(Locale.ROOT), shown);
  }

  // ---- Reporting -----------------------------------------------------------------

  private void error(String message) {
    stderr.println("tavro: " + message);
    status = ERROR;
  }

  private void warning(String message) {
    if (!quiet) {
      stderr.println("tavro: " + message);
    }
    if (status == OK) {
      status = WARNING;
    }
  }

  /** An exception as a short message: what failed, and why. */
  static String describe(Throwable e) {
    if (e instanceof NoSuchFileException) {
      return "No such file";
    }
    if (e instanceof AccessDeniedException) {
      return "Permission denied";
    }
    if (e instanceof FileAlreadyExistsException) {
      return "already exists";
    }
    if (e instanceof DirectoryNotEmptyException) {
      return "directory not empty";
    }
    String message = e.getMessage();
    return message == null ? e.getClass().getSimpleName() : message;
  }

  /** Whether file descriptor fd is a terminal. */
  static boolean isTerminal(int fd) {
    try {
      String target = Files.readSymbolicLink(Paths.get("/proc/self/fd/" + fd)).toString();
      return target.startsWith("/dev/pts/") || target.startsWith("/dev/tty");
    } catch (IOException | UnsupportedOperationException e) {
      return false;
    }
  }

  /** Counts the bytes read through it. */
  private static final class CountingInputStream extends java.io.FilterInputStream {
    long count;

    CountingInputStream(InputStream in) {
      super(in);
    }

    @Override
    public int read() throws IOException {
      int b = in.read();
      if (b >= 0) {
        count++;
      }
      return b;
    }

    @Override
    public int read(byte[] b, int off, int len) throws IOException {
      int n = in.read(b, off, len);
      if (n > 0) {
        count += n;
      }
      return n;
    }
  }

  /**
   * A progress line on standard error, redrawn twice a second, for inputs
   * over 8 MB when standard error is a terminal and -q was not given.
   */
  private final class Progress {
    private final String name;
    private final long size;
    private final boolean shown;
    private long done;
    private long lastDraw = System.nanoTime();
    private boolean drawn;

    Progress(String name, long size) {
      this.name = name;
      this.size = size;
      this.shown = stderrIsTerminal && !quiet && (size < 0 || size > (8L << 20));
    }

    void advance(long n) {
      set(done + n);
    }

    void set(long bytes) {
      done = bytes;
      long now = System.nanoTime();
      if (!shown || now - lastDraw < 500_000_000L) {
        return;
      }
      lastDraw = now;
      String line = size > 0
          ? String.format("%s: %d%%", name, Math.min(100, done * 100 / size))
          : String.format("%s: %.1f MB", name, done / 1e6);
      stderr.print("\r" + line + "\033[K");
      stderr.flush();
      drawn = true;
    }

    void clear() {
      if (drawn) {
        stderr.print("\r\033[K");
        stderr.flush();
        drawn = false;
      }
    }
  }
}
