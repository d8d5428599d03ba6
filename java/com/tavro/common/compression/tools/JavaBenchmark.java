package com.tavro.common.compression.tools;

import com.tavro.common.compression.Codec;
import com.tavro.common.compression.FastAdler32;
import com.tavro.common.compression.FramedInputStream;
import com.tavro.common.compression.FramedOutputStream;
import com.tavro.common.compression.NativeCompressor;
import com.tavro.common.compression.NativeCompressorFactory;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.io.UncheckedIOException;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.Locale;
import java.util.Objects;
import java.util.concurrent.Callable;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import java.util.zip.DataFormatException;
import java.util.zip.Deflater;
import java.util.zip.GZIPInputStream;
import java.util.zip.GZIPOutputStream;
import java.util.zip.Inflater;

/**
 * Measures every Java path of the native codecs against the codec itself,
 * timed from C++ on the same data in the same run, with one and two threads.
 *
 * <pre>
 * JavaBenchmark [--quick] [--all] [--markdown FILE] [folder-or-file...]
 * </pre>
 *
 * <p>Data: real files, each compressed and uncompressed whole. A folder (by
 * default {@code ../shared/corpus}) contributes its files of 64 KB and more:
 * a set that spans their sizes (the file nearest each doubling from 64 KB,
 * and the largest; with {@code --quick}, those nearest 64 KB, 1 MB and
 * 4 MB), or every one of them with {@code --all}; files named
 * directly are taken whatever their size. Without the corpus, the files of
 * {@code /usr/share/common-licenses} (or {@code /usr/share/dict})
 * concatenated stand in.
 *
 * <p>For each codec, file and path four sides are timed in turn: the Java
 * path and the native figure ({@link NativeTimer}: the same codec call in a
 * C++ loop, no JNI), each with one thread and with two. Every side repeats
 * the operation the same number of times per round, each thread on its own
 * copies of the data; a round runs every side once, starting from a
 * different side each time, so that drift in the machine's speed meets all
 * sides alike. After warm-up rounds (longer for paths that return new
 * arrays, until they stop touching fresh memory), the timed rounds give the
 * median and the fastest round of each side, in MB/s of uncompressed bytes
 * (10^6 per second) in both directions; two threads' speeds add up. Every
 * path is checked byte for byte once per file and codec, outside the timed
 * loops; the timed loops check the lengths they produce.
 *
 * <p>Then the framed streams, one thread: each file written whole through a
 * new {@link FramedOutputStream} (64 KiB and 1 MiB frames) into a reusable
 * in-memory sink, and read back through a new {@link FramedInputStream} into
 * a reusable array and through {@code transferTo}, timed in turn with the
 * block calls into reused arrays on the same data, with the block calls on
 * frame-sized pieces and Adler-32 alone to tell where a difference comes
 * from; and {@code GZIPOutputStream} / {@code GZIPInputStream} at their
 * default level on the same files, for comparison.
 *
 * <p>{@code --markdown FILE} writes the tables as Markdown too.
 */
public final class JavaBenchmark {
  private static final int KIB = 1 << 10;
  private static final int MIB = 1 << 20;
  /** Files below this size are left out when a folder is given. */
  private static final long MIN_FILE = 64 * KIB;
  private static final int[] THREADS = {1, 2};
  /** Every Java path should reach this share of the native speed... */
  private static final double GOAL = 0.80;
  /** ...and the direct-buffer paths this share. */
  private static final double DIRECT_GOAL = 0.90;
  /** Two threads should reach this multiple of one thread's speed. */
  private static final double SCALING_GOAL = 1.70;
  /** A side of a point whose threads got less CPU than this share was disturbed. */
  private static final double MIN_CPU_SHARE = 0.80;
  private static final int ZIP_LEVEL = 1;
  /** The frame sizes the streams are measured at: the default, and a large one. */
  private static final int[] FRAME_SIZES = {FramedOutputStream.DEFAULT_BLOCK_SIZE, MIB};
  /** A stream should reach this share of the block calls' speed on the same data. */
  private static final double STREAM_GOAL = 0.90;
  private static final Path DEFAULT_CORPUS = Paths.get("../shared/corpus");
  private static final List<Path> FALLBACK_FOLDERS =
      List.of(Paths.get("/usr/share/common-licenses"), Paths.get("/usr/share/dict"));

  private JavaBenchmark() {}

  // ---- the plan -------------------------------------------------------------

  /** How much to measure. */
  private static final class Plan {
    // name, few files, round bytes, warm-up rounds and ms, timed rounds and
    // ms, settling ms per path, JIT warm-up ms per path, heap settling ms,
    // ms for timing disturbed paths again, settling ms per group of stream sides
    static final Plan FULL =
        new Plan("full", false, 2 * MIB, 3, 100, 7, 400, 2000, 200, 8000, 25000, 2000);
    static final Plan QUICK =
        new Plan("quick", true, MIB, 2, 30, 3, 80, 500, 60, 2000, 4000, 0);

    final String name;
    /** Pick only the files nearest 64 KB, 1 MB and 4 MB from a folder. */
    final boolean fewFiles;
    /** Each round repeats the operation until it has covered this many input bytes. */
    final long minRoundBytes;
    final int warmupRounds;
    final long warmupNanos;
    final int timedRounds;
    final long timedNanos;
    /** The most a path that allocates may warm up beyond the minimum, waiting to settle. */
    final long settleNanos;
    /** The most the heap may take to settle before anything is measured. */
    final long heapNanos;
    /** Before anything is measured, each Java path runs this long on a small input. */
    final long jitNanos;
    /** The most time spent timing disturbed paths a second time. */
    final long retryNanos;
    /** Like settleNanos, for the sides of the stream section (each makes new streams). */
    final long streamSettleNanos;

    Plan(String name, boolean fewFiles, long minRoundBytes, int warmupRounds,
        long warmupMillis, int timedRounds, long timedMillis, long settleMillis,
        long jitMillis, long heapMillis, long retryMillis, long streamSettleMillis) {
      this.name = name;
      this.fewFiles = fewFiles;
      this.minRoundBytes = minRoundBytes;
      this.warmupRounds = warmupRounds;
      this.warmupNanos = warmupMillis * 1_000_000;
      this.timedRounds = timedRounds;
      this.timedNanos = timedMillis * 1_000_000;
      this.settleNanos = settleMillis * 1_000_000;
      this.jitNanos = jitMillis * 1_000_000;
      this.heapNanos = heapMillis * 1_000_000;
      this.retryNanos = retryMillis * 1_000_000;
      this.streamSettleNanos = streamSettleMillis * 1_000_000;
    }
  }

  /** No phase of a point runs more rounds than this per side. */
  private static final int MAX_ROUNDS = 2000;
  /** Rounds whose median time is within this factor of the fastest have settled... */
  private static final double SETTLED = 1.15;
  /** ...looking at this many last rounds. */
  private static final int SETTLE_WINDOW = 5;
  /**
   * Rounds that touch fresh pages worth more than this share of the data they
   * process have not settled, and timed rounds that do are marked.
   */
  private static final double FRESH_LIMIT = 0.01;
  private static final long PAGE = 4096;
  private static final Path PROC_STAT = Paths.get("/proc/self/stat");

  /** The Java paths, in table order. */
  private enum Op {
    COMPRESS_NEW("compress byte[]", true, false, true),
    COMPRESS_INTO("compress into byte[]", true, false, false),
    COMPRESS_DIRECT("compress direct", true, true, false),
    UNCOMPRESS_INTO("uncompress into byte[]", false, false, false),
    UNCOMPRESS_NEW("uncompress new byte[]", false, false, true),
    UNCOMPRESS_DIRECT("uncompress direct", false, true, false);

    final String label;
    final boolean compress;
    final boolean direct;
    /** Returns a new array per call. */
    final boolean allocates;

    Op(String label, boolean compress, boolean direct, boolean allocates) {
      this.label = label;
      this.compress = compress;
      this.direct = direct;
      this.allocates = allocates;
    }

    double goal() {
      return direct ? DIRECT_GOAL : GOAL;
    }
  }

  /** A file to measure. */
  private record Input(String name, byte[] data) {}

  // ---- main -------------------------------------------------------------------

  /** Runs the benchmark; see the class comment for the arguments. */
  public static void main(String[] args) throws Exception {
    Plan plan = Plan.FULL;
    boolean all = false;
    Path markdown = null;
    List<String> paths = new ArrayList<>();
    for (int i = 0; i < args.length; i++) {
      String arg = args[i];
      if (arg.equals("--quick")) {
        plan = Plan.QUICK;
      } else if (arg.equals("--all")) {
        all = true;
      } else if (arg.equals("--markdown") && i + 1 < args.length) {
        markdown = Paths.get(args[++i]);
      } else if (arg.startsWith("-")) {
        System.err.println(
            "usage: JavaBenchmark [--quick] [--all] [--markdown FILE] [folder-or-file...]");
        System.exit(2);
      } else {
        paths.add(arg);
      }
    }
    long start = System.nanoTime();
    List<String> notes = new ArrayList<>();
    List<Input> inputs = inputs(paths, all, plan, notes);
    String jvm = describeJvm(notes);
    List<NativeCompressor> codecs = codecs();
    String timerProblem = NativeTimer.load();
    boolean haveNative = timerProblem == null;
    if (!haveNative) {
      notes.add("native column skipped: " + timerProblem);
      System.out.println("note: native column skipped: " + timerProblem);
    }
    System.out.printf("%s plan, %d file(s), %s; load average %.2f%n", plan.name, inputs.size(),
        jvm, loadAverage());
    for (Input input : inputs) {
      System.out.printf("  %-28s %10s%n", input.name(), sizeName(input.data().length));
    }

    ExecutorService pool = Executors.newFixedThreadPool(THREADS[THREADS.length - 1], r -> {
      Thread thread = new Thread(r, "benchmark");
      thread.setDaemon(true);
      return thread;
    });
    Bench bench = new Bench(plan, pool, haveNative, inputs, codecs);
    try {
      bench.warmUpJit();
      bench.settleHeap();
      bench.measureCodecs();
      bench.measureZip();
      bench.measureStreams();
    } finally {
      pool.shutdownNow();
    }
    Report report = bench.report(jvm, notes);
    report.print(System.out);
    if (markdown != null) {
      Files.createDirectories(markdown.toAbsolutePath().getParent());
      Files.write(markdown, report.markdown().getBytes(StandardCharsets.UTF_8));
      System.out.println("\nwrote " + markdown);
    }
    System.out.printf("%nwall time %.1f s; load average now %.2f (other work on the machine"
        + " skews the numbers)%n", (System.nanoTime() - start) / 1e9, loadAverage());
  }

  private static List<NativeCompressor> codecs() {
    List<NativeCompressor> codecs = new ArrayList<>();
    for (Codec codec : Codec.values()) {
      try {
        codecs.add(NativeCompressorFactory.getCompressor(codec));
      } catch (UnsupportedOperationException e) {
        System.out.println("skipping " + codec + ": " + e.getMessage());
      }
    }
    return codecs;
  }

  /** The JVM, its collector and heap limit; a note when it was not started with defaults. */
  private static String describeJvm(List<String> notes) {
    List<String> tuning = ManagementFactory.getRuntimeMXBean().getInputArguments().stream()
        .filter(a -> a.startsWith("-X") || a.startsWith("-XX")).collect(Collectors.toList());
    if (!tuning.isEmpty()) {
      String note = "the JVM was started with " + String.join(" ", tuning)
          + ": these are not the figures of a JVM with default settings";
      notes.add(note);
      System.out.println("note: " + note);
    }
    String collectors = ManagementFactory.getGarbageCollectorMXBeans().stream()
        .map(GarbageCollectorMXBean::getName).collect(Collectors.joining(", "));
    return String.format("JDK %s, %s, max heap %.1f GB, %d cores",
        System.getProperty("java.version"), collectors, Runtime.getRuntime().maxMemory() / 1e9,
        Runtime.getRuntime().availableProcessors());
  }

  // ---- data -----------------------------------------------------------------------

  private static List<Input> inputs(List<String> given, boolean all, Plan plan,
      List<String> notes) throws IOException {
    List<Input> inputs = new ArrayList<>();
    if (given.isEmpty()) {
      if (Files.isDirectory(DEFAULT_CORPUS)) {
        inputs.addAll(fromFolder(DEFAULT_CORPUS, all, plan));
      } else {
        inputs.add(fallback(notes));
      }
    }
    for (String name : given) {
      Path path = Paths.get(name);
      if (Files.isDirectory(path)) {
        inputs.addAll(fromFolder(path, all, plan));
      } else if (Files.isRegularFile(path)) {
        byte[] data = Files.readAllBytes(path);
        if (data.length == 0) {
          throw new IllegalArgumentException("empty file: " + name);
        }
        inputs.add(new Input(path.getFileName().toString(), data));
      } else {
        throw new IllegalArgumentException("no such file or folder: " + name);
      }
    }
    if (inputs.isEmpty()) {
      throw new IllegalArgumentException("no files of " + sizeName(MIN_FILE) + " or more in "
          + given);
    }
    return inputs;
  }

  /**
   * The files of a folder of at least 64 KB: all of them, or those nearest
   * (within a factor of 1.5) to 64 KB, 128 KB, 256 KB, ... and the largest
   * (to 64 KB, 1 MB and 4 MB only in the quick plan).
   */
  private static List<Input> fromFolder(Path folder, boolean all, Plan plan) throws IOException {
    List<Path> files;
    try (Stream<Path> walk = Files.walk(folder)) {
      files = walk.filter(Files::isRegularFile).filter(Files::isReadable)
          .filter(p -> size(p) >= MIN_FILE)
          .sorted(Comparator.comparingLong(JavaBenchmark::size).thenComparing(Path::toString))
          .collect(Collectors.toList());
    }
    List<Path> chosen = new ArrayList<>();
    if (all || files.size() <= 2) {
      chosen.addAll(files);
    } else {
      long largest = size(files.get(files.size() - 1));
      List<Long> targets = new ArrayList<>();
      if (plan.fewFiles) {
        targets.add(MIN_FILE);
        targets.add((long) MIB);
        targets.add(4L * MIB);
      } else {
        for (long target = MIN_FILE; target < largest; target *= 2) {
          targets.add(target);
        }
      }
      for (long target : targets) {
        Path best = null;
        double distance = Math.log(1.5);
        for (Path file : files) {
          double d = Math.abs(Math.log((double) size(file) / target));
          if (d <= distance && !chosen.contains(file)) {
            best = file;
            distance = d;
          }
        }
        if (best != null) {
          chosen.add(best);
        }
      }
      Path last = files.get(files.size() - 1);
      if (!plan.fewFiles && !chosen.contains(last)) {
        chosen.add(last);
      }
    }
    List<Input> inputs = new ArrayList<>();
    for (Path file : chosen) {
      inputs.add(new Input(folder.relativize(file).toString(), Files.readAllBytes(file)));
    }
    return inputs;
  }

  /** The stand-in data when the corpus is absent: system text files concatenated. */
  private static Input fallback(List<String> notes) throws IOException {
    for (Path folder : FALLBACK_FOLDERS) {
      if (!Files.isDirectory(folder)) {
        continue;
      }
      List<Path> files;
      try (Stream<Path> walk = Files.walk(folder)) {
        files = walk.filter(Files::isRegularFile).filter(Files::isReadable).sorted()
            .collect(Collectors.toList());
      }
      ByteArrayOutputStream all = new ByteArrayOutputStream();
      for (Path file : files) {
        all.writeBytes(Files.readAllBytes(file));
      }
      if (all.size() == 0) {
        continue;
      }
      String note = String.format("the corpus %s is absent: measuring the %d files of %s"
          + " concatenated (%s) instead", DEFAULT_CORPUS, files.size(), folder,
          sizeName(all.size()));
      System.out.println("note: " + note);
      notes.add(note);
      return new Input(folder.getFileName() + " (concatenated)", all.toByteArray());
    }
    throw new IllegalArgumentException("no corpus at " + DEFAULT_CORPUS
        + " and no stand-in data in " + FALLBACK_FOLDERS + "; name files or a folder");
  }

  private static long size(Path file) {
    try {
      return Files.size(file);
    } catch (IOException e) {
      return -1;
    }
  }

  // ---- one thread's data ------------------------------------------------------------

  /**
   * One thread's own direct memory, allocated once for the largest file:
   * the Java paths' buffers and, apart, the native timer's.
   */
  private static final class Memory {
    final ByteBuffer javaOriginal;
    final ByteBuffer javaCompressed;
    final ByteBuffer javaCompressOut;
    final ByteBuffer javaUncompressOut;
    final ByteBuffer nativeOriginal;
    final ByteBuffer nativeCompressed;
    final ByteBuffer nativeCompressOut;
    final ByteBuffer nativeUncompressOut;

    Memory(int maxLength, int maxBound, boolean withNative) {
      javaOriginal = ByteBuffer.allocateDirect(maxLength);
      javaCompressed = ByteBuffer.allocateDirect(maxBound);
      javaCompressOut = ByteBuffer.allocateDirect(maxBound);
      javaUncompressOut = ByteBuffer.allocateDirect(maxLength);
      int nativeLength = withNative ? maxLength : 0;
      int nativeBound = withNative ? maxBound : 0;
      nativeOriginal = ByteBuffer.allocateDirect(nativeLength);
      nativeCompressed = ByteBuffer.allocateDirect(nativeBound);
      nativeCompressOut = ByteBuffer.allocateDirect(nativeBound);
      nativeUncompressOut = ByteBuffer.allocateDirect(nativeLength);
    }
  }

  /**
   * One thread's copies of one file, original and compressed, and the
   * outputs each path writes into: byte arrays for the byte[] paths, views
   * of the thread's direct memory for the direct paths and the native timer.
   * A lane for one path holds only the arrays that path uses, so that the
   * heap holds no more than a program doing that work would.
   */
  private static final class Lane {
    final int length;
    final int packedLength;
    final byte[] original;
    final byte[] compressed;
    final byte[] compressOut;
    final byte[] uncompressOut;
    final ByteBuffer directOriginal;
    final ByteBuffer directCompressed;
    final ByteBuffer directCompressOut;
    final ByteBuffer directUncompressOut;
    final ByteBuffer nativeOriginal;
    final ByteBuffer nativeCompressed;
    final ByteBuffer nativeCompressOut;
    final ByteBuffer nativeUncompressOut;

    /** A lane for one path, or for every path when op is null. */
    Lane(byte[] data, byte[] packed, int bound, Memory memory, boolean withNative, Op op) {
      length = data.length;
      packedLength = packed.length;
      boolean all = op == null;
      original = all || op == Op.COMPRESS_NEW || op == Op.COMPRESS_INTO ? data.clone() : null;
      compressed = all || op == Op.UNCOMPRESS_NEW || op == Op.UNCOMPRESS_INTO
          ? packed.clone() : null;
      compressOut = all || op == Op.COMPRESS_INTO ? new byte[bound] : null;
      uncompressOut = all || op == Op.UNCOMPRESS_INTO ? new byte[data.length] : null;
      directOriginal = filled(memory.javaOriginal, data);
      directCompressed = filled(memory.javaCompressed, packed);
      directCompressOut = memory.javaCompressOut.slice(0, bound);
      directUncompressOut = memory.javaUncompressOut.slice(0, data.length);
      nativeOriginal = withNative ? filled(memory.nativeOriginal, data) : null;
      nativeCompressed = withNative ? filled(memory.nativeCompressed, packed) : null;
      nativeCompressOut = withNative ? memory.nativeCompressOut.slice(0, bound) : null;
      nativeUncompressOut = withNative ? memory.nativeUncompressOut.slice(0, data.length) : null;
    }

    /** A view of the first bytes of memory holding exactly data. */
    private static ByteBuffer filled(ByteBuffer memory, byte[] data) {
      ByteBuffer view = memory.slice(0, data.length);
      view.put(data).clear();
      return view;
    }
  }

  // ---- the timed work -------------------------------------------------------------------

  /** One thread's share of a round: the operation repeated; returns the elapsed nanoseconds. */
  private interface Work {
    long time(int repetitions);
  }

  /** The lengths a timed loop produced differ from what the check before found. */
  private static void expectTotal(long total, int repetitions, int each, String what) {
    if (total != (long) repetitions * each) {
      throw new IllegalStateException(String.format(
          "%s produced %d bytes over %d calls, expected %d each", what, total, repetitions,
          each));
    }
  }

  private static Work javaWork(Op op, NativeCompressor codec, Lane lane) {
    int length = lane.length;
    int packed = lane.packedLength;
    String what = codec.codec() + " " + op.label;
    switch (op) {
      case COMPRESS_NEW:
        return repetitions -> {
          byte[] in = lane.original;
          long total = 0;
          long start = System.nanoTime();
          for (int i = 0; i < repetitions; i++) {
            total += codec.compress(in).length;
          }
          long elapsed = System.nanoTime() - start;
          expectTotal(total, repetitions, packed, what);
          return elapsed;
        };
      case COMPRESS_INTO:
        return repetitions -> {
          byte[] in = lane.original;
          byte[] out = lane.compressOut;
          long total = 0;
          long start = System.nanoTime();
          for (int i = 0; i < repetitions; i++) {
            total += codec.compress(in, 0, in.length, out, 0);
          }
          long elapsed = System.nanoTime() - start;
          expectTotal(total, repetitions, packed, what);
          return elapsed;
        };
      case COMPRESS_DIRECT:
        return repetitions -> {
          ByteBuffer in = lane.directOriginal;
          ByteBuffer out = lane.directCompressOut;
          long total = 0;
          long start = System.nanoTime();
          for (int i = 0; i < repetitions; i++) {
            in.position(0);
            out.clear();
            total += codec.compress(in, out);
          }
          long elapsed = System.nanoTime() - start;
          expectTotal(total, repetitions, packed, what);
          return elapsed;
        };
      case UNCOMPRESS_INTO:
        return repetitions -> {
          byte[] in = lane.compressed;
          byte[] out = lane.uncompressOut;
          long total = 0;
          long start = System.nanoTime();
          for (int i = 0; i < repetitions; i++) {
            total += codec.uncompress(in, 0, in.length, out, 0);
          }
          long elapsed = System.nanoTime() - start;
          expectTotal(total, repetitions, length, what);
          return elapsed;
        };
      case UNCOMPRESS_NEW:
        return repetitions -> {
          byte[] in = lane.compressed;
          long total = 0;
          long start = System.nanoTime();
          for (int i = 0; i < repetitions; i++) {
            total += codec.uncompress(in).length;
          }
          long elapsed = System.nanoTime() - start;
          expectTotal(total, repetitions, length, what);
          return elapsed;
        };
      case UNCOMPRESS_DIRECT:
        return repetitions -> {
          ByteBuffer in = lane.directCompressed;
          ByteBuffer out = lane.directUncompressOut;
          long total = 0;
          long start = System.nanoTime();
          for (int i = 0; i < repetitions; i++) {
            in.position(0);
            out.clear();
            total += codec.uncompress(in, out);
          }
          long elapsed = System.nanoTime() - start;
          expectTotal(total, repetitions, length, what);
          return elapsed;
        };
      default:
        throw new AssertionError(op);
    }
  }

  /** The codec's own speed for the direction of op: the same call from C++. */
  private static Work nativeWork(Op op, NativeCompressor codec, Lane lane) {
    String name = codec.codec().name();
    String what = "native " + name + (op.compress ? " compress" : " uncompress");
    if (op.compress) {
      int length = lane.length;
      return repetitions -> checkedNanos(NativeTimer.timeCompress(name, lane.nativeOriginal,
          length, lane.nativeCompressOut, repetitions), what);
    }
    int packed = lane.packedLength;
    return repetitions -> checkedNanos(NativeTimer.timeUncompress(name, lane.nativeCompressed,
        packed, lane.nativeUncompressOut, repetitions), what);
  }

  private static long checkedNanos(long nanos, String what) {
    if (nanos < 0) {
      throw new IllegalStateException(what + " failed in the timed loop");
    }
    return nanos;
  }

  /** java.util.zip at ZIP_LEVEL, compressing or uncompressing into a byte[]. */
  private static Work zipWork(boolean compress, byte[] original, byte[] deflated) {
    if (compress) {
      Deflater deflater = new Deflater(ZIP_LEVEL);
      byte[] in = original.clone();
      byte[] out = new byte[deflateBound(in.length)];
      return repetitions -> {
        long total = 0;
        long start = System.nanoTime();
        for (int i = 0; i < repetitions; i++) {
          total += deflate(deflater, in, out);
        }
        long elapsed = System.nanoTime() - start;
        expectTotal(total, repetitions, deflated.length, "Deflater");
        return elapsed;
      };
    }
    Inflater inflater = new Inflater();
    byte[] in = deflated.clone();
    byte[] out = new byte[original.length];
    return repetitions -> {
      long total = 0;
      long start = System.nanoTime();
      for (int i = 0; i < repetitions; i++) {
        total += inflate(inflater, in, out);
      }
      long elapsed = System.nanoTime() - start;
      expectTotal(total, repetitions, original.length, "Inflater");
      return elapsed;
    };
  }

  private static int deflate(Deflater deflater, byte[] in, byte[] out) {
    deflater.reset();
    deflater.setInput(in);
    deflater.finish();
    int written = deflater.deflate(out);
    if (!deflater.finished()) {
      throw new IllegalStateException("deflate output buffer too small");
    }
    return written;
  }

  private static int inflate(Inflater inflater, byte[] in, byte[] out) {
    inflater.reset();
    inflater.setInput(in);
    try {
      int written = inflater.inflate(out);
      if (!inflater.finished()) {
        throw new IllegalStateException("inflate did not finish");
      }
      return written;
    } catch (DataFormatException e) {
      throw new IllegalStateException("inflate failed", e);
    }
  }

  /** Room for one deflated file (level 1 never grows data by this much). */
  private static int deflateBound(int length) {
    return length + length / 8 + 64;
  }

  // ---- framed streams ------------------------------------------------------------------

  // The sides timed together for one file and codec. Compressing: the block
  // call on the whole file, the block calls on the file's frame-sized pieces
  // (per frame size), then the stream (per frame size). Uncompressing: the
  // block call, the pieces, Adler-32 alone over 64 KiB pieces, then per frame
  // size the stream read into an array and the stream's transferTo.
  private static final int FRAMES = FRAME_SIZES.length;
  private static final int S_BLOCK = 0;
  private static final int S_ADLER = 1 + FRAMES;
  private static final int COMPRESS_SIDES = 1 + 2 * FRAMES;
  private static final int UNCOMPRESS_SIDES = 2 + 3 * FRAMES;

  private static int sPieces(int k) {
    return 1 + k;
  }

  private static int sStream(int k) {
    return 1 + FRAMES + k;
  }

  private static int sRead(int k) {
    return 2 + FRAMES + 2 * k;
  }

  private static int sTransfer(int k) {
    return 3 + FRAMES + 2 * k;
  }

  private static String frameName(int size) {
    return size >= MIB ? (size / MIB) + " MiB" : (size / KIB) + " KiB";
  }

  /**
   * An in-memory sink to write a whole stream into again and again: it
   * grows when needed, is emptied by {@link #reset}, and hands out its own
   * array rather than a copy. No locking.
   */
  private static final class ArraySink extends OutputStream {
    private byte[] bytes;
    private int size;

    ArraySink(int capacity) {
      bytes = new byte[Math.max(64, capacity)];
    }

    @Override
    public void write(int b) {
      room(1);
      bytes[size++] = (byte) b;
    }

    @Override
    public void write(byte[] b, int off, int len) {
      Objects.checkFromIndexSize(off, len, b.length);
      room(len);
      System.arraycopy(b, off, bytes, size, len);
      size += len;
    }

    private void room(int more) {
      if (bytes.length - size < more) {
        bytes = Arrays.copyOf(bytes, Math.max(2 * bytes.length, size + more));
      }
    }

    void reset() {
      size = 0;
    }

    int size() {
      return size;
    }

    /** The bytes written so far, copied. */
    byte[] toArray() {
      return Arrays.copyOf(bytes, size);
    }
  }

  /** Reads an array, again from its start after {@link #rewind}. No locking. */
  private static final class ArraySource extends InputStream {
    private final byte[] bytes;
    private int position;

    ArraySource(byte[] bytes) {
      this.bytes = bytes;
    }

    @Override
    public int read() {
      return position < bytes.length ? bytes[position++] & 0xFF : -1;
    }

    @Override
    public int read(byte[] b, int off, int len) {
      Objects.checkFromIndexSize(off, len, b.length);
      if (len == 0) {
        return 0;
      }
      if (position == bytes.length) {
        return -1;
      }
      int n = Math.min(len, bytes.length - position);
      System.arraycopy(bytes, position, b, off, n);
      position += n;
      return n;
    }

    @Override
    public int available() {
      return bytes.length - position;
    }

    void rewind() {
      position = 0;
    }
  }

  /** Writes all of data through a new stream of the codec with frames of frameSize bytes. */
  private static void writeStream(ArraySink sink, Codec codec, int frameSize, byte[] data) {
    sink.reset();
    try (FramedOutputStream out = new FramedOutputStream(sink, codec, frameSize)) {
      out.write(data, 0, data.length);
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    }
  }

  /**
   * Reads in into out from its start in pieces as large as the room left,
   * then expects the end; returns the bytes read.
   */
  private static int readStream(InputStream in, byte[] out) {
    try (InputStream stream = in) {
      int position = 0;
      for (int n; position < out.length
          && (n = stream.read(out, position, out.length - position)) > 0; ) {
        position += n;
      }
      if (stream.read() != -1) {
        throw new IllegalStateException("stream holds more than " + out.length + " bytes");
      }
      return position;
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    }
  }

  private static long transferStream(InputStream in, OutputStream out) {
    try (InputStream stream = in) {
      return stream.transferTo(out);
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    }
  }

  private static void writeGzip(ArraySink sink, byte[] data) {
    sink.reset();
    try (GZIPOutputStream out = new GZIPOutputStream(sink)) {
      out.write(data, 0, data.length);
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    }
  }

  private static InputStream gunzip(InputStream in) {
    try {
      return new GZIPInputStream(in);
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    }
  }

  /**
   * One file made ready for the stream section with one codec, every form
   * checked byte for byte: the block call on the whole file, the block calls
   * on its frame-sized pieces, and the stream at each frame size.
   */
  private static final class StreamData {
    final byte[] data;
    /** The whole file in one block. */
    final byte[] packed;
    /** [frame size]: the blocks of the pieces one after another, and where each ends. */
    final byte[][] pieces;
    final int[][] pieceEnds;
    /** [frame size]: the framed stream. */
    final byte[][] streams;
    /** The Adler-32 values of the file's 64 KiB pieces, combined. */
    final int adler;

    StreamData(NativeCompressor codec, Input input) {
      data = input.data();
      int length = data.length;
      String where = codec.codec() + ", " + input.name();
      byte[] out = new byte[bound(codec, length)];
      packed = Arrays.copyOf(out, codec.compress(data, 0, length, out, 0));
      byte[] restored = new byte[length];
      expectSame(data, Arrays.copyOf(restored,
          codec.uncompress(packed, 0, packed.length, restored, 0)), where, "block calls");
      pieces = new byte[FRAMES][];
      pieceEnds = new int[FRAMES][];
      streams = new byte[FRAMES][];
      for (int k = 0; k < FRAMES; k++) {
        int piece = FRAME_SIZES[k];
        String frames = frameName(piece);
        int count = (length + piece - 1) / piece;
        ArraySink joined = new ArraySink(length);
        pieceEnds[k] = new int[count];
        for (int j = 0; j < count; j++) {
          int off = j * piece;
          int n = codec.compress(data, off, Math.min(piece, length - off), out, 0);
          joined.write(out, 0, n);
          pieceEnds[k][j] = joined.size();
        }
        pieces[k] = joined.toArray();
        Arrays.fill(restored, (byte) 0);
        uncompressPieces(codec, pieces[k], pieceEnds[k], piece, restored);
        expectSame(data, restored, where, "block calls on " + frames + " pieces");

        ArraySink sink = new ArraySink(length / 2);
        writeStream(sink, codec.codec(), piece, data);
        streams[k] = sink.toArray();
        Arrays.fill(restored, (byte) 0);
        int read = readStream(new FramedInputStream(new ArraySource(streams[k])), restored);
        expectSame(data, Arrays.copyOf(restored, read), where, "stream read, " + frames);
        sink.reset();
        transferStream(new FramedInputStream(new ArraySource(streams[k])), sink);
        expectSame(data, sink.toArray(), where, "stream transferTo, " + frames);
      }
      adler = adlerOfPieces(data);
    }

    /** Uncompresses every piece's block into its place in out; returns the bytes written. */
    static long uncompressPieces(NativeCompressor codec, byte[] pieces, int[] ends, int piece,
        byte[] out) {
      long total = 0;
      int start = 0;
      for (int j = 0; j < ends.length; j++) {
        total += codec.uncompress(pieces, start, ends[j] - start, out, j * piece);
        start = ends[j];
      }
      return total;
    }

    static int adlerOfPieces(byte[] data) {
      int combined = 0;
      for (int off = 0; off < data.length; off += FramedOutputStream.DEFAULT_BLOCK_SIZE) {
        combined ^= FastAdler32.of(data, off,
            Math.min(FramedOutputStream.DEFAULT_BLOCK_SIZE, data.length - off));
      }
      return combined;
    }
  }

  /** The works of the compress sides, in side order; each has its own arrays. */
  private static List<Work> streamCompressWorks(NativeCompressor codec, StreamData d) {
    String name = codec.codec().name();
    int length = d.data.length;
    Work[] works = new Work[COMPRESS_SIDES];
    byte[] in = d.data.clone();
    byte[] wholeOut = new byte[bound(codec, length)];
    works[S_BLOCK] = repetitions -> {
      long total = 0;
      long start = System.nanoTime();
      for (int i = 0; i < repetitions; i++) {
        total += codec.compress(in, 0, length, wholeOut, 0);
      }
      long elapsed = System.nanoTime() - start;
      expectTotal(total, repetitions, d.packed.length, name + " block calls");
      return elapsed;
    };
    for (int k = 0; k < FRAMES; k++) {
      int piece = FRAME_SIZES[k];
      int packedPieces = d.pieces[k].length;
      byte[] pieceOut = new byte[bound(codec, piece)];
      works[sPieces(k)] = repetitions -> {
        long total = 0;
        long start = System.nanoTime();
        for (int i = 0; i < repetitions; i++) {
          for (int off = 0; off < length; off += piece) {
            total += codec.compress(in, off, Math.min(piece, length - off), pieceOut, 0);
          }
        }
        long elapsed = System.nanoTime() - start;
        expectTotal(total, repetitions, packedPieces, name + " pieces");
        return elapsed;
      };
      int streamLength = d.streams[k].length;
      ArraySink sink = new ArraySink(streamLength);
      works[sStream(k)] = repetitions -> {
        long total = 0;
        long start = System.nanoTime();
        for (int i = 0; i < repetitions; i++) {
          writeStream(sink, codec.codec(), piece, in);
          total += sink.size();
        }
        long elapsed = System.nanoTime() - start;
        expectTotal(total, repetitions, streamLength, name + " stream");
        return elapsed;
      };
    }
    return List.of(works);
  }

  /** The works of the uncompress sides, in side order; each has its own arrays. */
  private static List<Work> streamUncompressWorks(NativeCompressor codec, StreamData d) {
    String name = codec.codec().name();
    int length = d.data.length;
    Work[] works = new Work[UNCOMPRESS_SIDES];
    byte[] packed = d.packed.clone();
    byte[] wholeOut = new byte[length];
    works[S_BLOCK] = repetitions -> {
      long total = 0;
      long start = System.nanoTime();
      for (int i = 0; i < repetitions; i++) {
        total += codec.uncompress(packed, 0, packed.length, wholeOut, 0);
      }
      long elapsed = System.nanoTime() - start;
      expectTotal(total, repetitions, length, name + " block calls");
      return elapsed;
    };
    byte[] in = d.data.clone();
    works[S_ADLER] = repetitions -> {
      long start = System.nanoTime();
      for (int i = 0; i < repetitions; i++) {
        if (StreamData.adlerOfPieces(in) != d.adler) {
          throw new IllegalStateException(name + " Adler-32 differs");
        }
      }
      return System.nanoTime() - start;
    };
    for (int k = 0; k < FRAMES; k++) {
      int piece = FRAME_SIZES[k];
      byte[] pieces = d.pieces[k].clone();
      int[] ends = d.pieceEnds[k];
      byte[] piecesOut = new byte[length];
      works[sPieces(k)] = repetitions -> {
        long total = 0;
        long start = System.nanoTime();
        for (int i = 0; i < repetitions; i++) {
          total += StreamData.uncompressPieces(codec, pieces, ends, piece, piecesOut);
        }
        long elapsed = System.nanoTime() - start;
        expectTotal(total, repetitions, length, name + " pieces");
        return elapsed;
      };
      ArraySource readSource = new ArraySource(d.streams[k].clone());
      byte[] readOut = new byte[length];
      works[sRead(k)] = repetitions -> {
        long total = 0;
        long start = System.nanoTime();
        for (int i = 0; i < repetitions; i++) {
          readSource.rewind();
          total += readStream(new FramedInputStream(readSource), readOut);
        }
        long elapsed = System.nanoTime() - start;
        expectTotal(total, repetitions, length, name + " stream read");
        return elapsed;
      };
      ArraySource transferSource = new ArraySource(d.streams[k].clone());
      OutputStream nowhere = OutputStream.nullOutputStream();
      works[sTransfer(k)] = repetitions -> {
        long total = 0;
        long start = System.nanoTime();
        for (int i = 0; i < repetitions; i++) {
          transferSource.rewind();
          total += transferStream(new FramedInputStream(transferSource), nowhere);
        }
        long elapsed = System.nanoTime() - start;
        expectTotal(total, repetitions, length, name + " stream transferTo");
        return elapsed;
      };
    }
    return List.of(works);
  }

  /** GZIPOutputStream or GZIPInputStream at the default level, the whole file per stream. */
  private static Work gzipWork(boolean compress, byte[] original, byte[] gzipped) {
    if (compress) {
      byte[] in = original.clone();
      ArraySink sink = new ArraySink(gzipped.length);
      return repetitions -> {
        long total = 0;
        long start = System.nanoTime();
        for (int i = 0; i < repetitions; i++) {
          writeGzip(sink, in);
          total += sink.size();
        }
        long elapsed = System.nanoTime() - start;
        expectTotal(total, repetitions, gzipped.length, "GZIPOutputStream");
        return elapsed;
      };
    }
    ArraySource source = new ArraySource(gzipped.clone());
    byte[] out = new byte[original.length];
    return repetitions -> {
      long total = 0;
      long start = System.nanoTime();
      for (int i = 0; i < repetitions; i++) {
        source.rewind();
        total += readStream(gunzip(source), out);
      }
      long elapsed = System.nanoTime() - start;
      expectTotal(total, repetitions, original.length, "GZIPInputStream");
      return elapsed;
    };
  }

  // ---- round-trip checks ---------------------------------------------------------------

  /**
   * Runs every Java path and the native timer's calls once on thread 0's
   * lane and checks each result byte for byte; throws on any difference.
   * Outputs are cleared first, so that what an earlier call left in them
   * cannot pass for a result.
   */
  private static void verify(NativeCompressor codec, Input input, Lane lane, boolean withNative) {
    byte[] data = input.data();
    String where = codec.codec() + ", " + input.name();
    Arrays.fill(lane.compressOut, (byte) 0);
    Arrays.fill(lane.uncompressOut, (byte) 0);
    for (ByteBuffer output : Arrays.asList(lane.directCompressOut, lane.directUncompressOut,
        lane.nativeCompressOut, lane.nativeUncompressOut)) {
      if (output != null) {
        output.clear();
        output.put(new byte[output.capacity()]).clear();
      }
    }
    byte[] packed = codec.compress(lane.original);
    expectSame(data, codec.uncompress(packed), where, Op.COMPRESS_NEW.label + " then "
        + Op.UNCOMPRESS_NEW.label);
    int written = codec.compress(lane.original, 0, data.length, lane.compressOut, 0);
    expectSame(data, codec.uncompress(lane.compressOut, 0, written), where,
        Op.COMPRESS_INTO.label);
    ByteBuffer in = lane.directOriginal;
    ByteBuffer out = lane.directCompressOut;
    in.position(0);
    out.clear();
    written = codec.compress(in, out);
    expectSame(data, codec.uncompress(toArray(out.flip())), where, Op.COMPRESS_DIRECT.label);
    written = codec.uncompress(lane.compressed, 0, lane.compressed.length, lane.uncompressOut, 0);
    expectSame(data, Arrays.copyOf(lane.uncompressOut, written), where,
        Op.UNCOMPRESS_INTO.label);
    in = lane.directCompressed;
    out = lane.directUncompressOut;
    in.position(0);
    out.clear();
    codec.uncompress(in, out);
    expectSame(data, toArray(out.flip()), where, Op.UNCOMPRESS_DIRECT.label);
    lane.directCompressed.clear();
    lane.directOriginal.clear();
    if (withNative) {
      String name = codec.codec().name();
      long length = NativeTimer.compress(name, lane.nativeOriginal, data.length,
          lane.nativeCompressOut);
      if (length < 0) {
        throw new IllegalStateException("ROUND TRIP FAILED: " + where + ", native compress");
      }
      byte[] nativePacked = new byte[(int) length];
      lane.nativeCompressOut.get(0, nativePacked);
      expectSame(data, codec.uncompress(nativePacked), where, "native compress");
      length = NativeTimer.uncompress(name, lane.nativeCompressed, lane.compressed.length,
          lane.nativeUncompressOut);
      byte[] restored = new byte[(int) Math.max(0, length)];
      lane.nativeUncompressOut.get(0, restored);
      expectSame(data, restored, where, "native uncompress");
    }
  }

  private static void expectSame(byte[] expected, byte[] actual, String where, String path) {
    if (!Arrays.equals(expected, actual)) {
      throw new IllegalStateException(String.format(
          "ROUND TRIP FAILED: %s, %s: %d bytes, got %d", where, path, expected.length,
          actual.length));
    }
  }

  private static byte[] toArray(ByteBuffer buffer) {
    byte[] bytes = new byte[buffer.remaining()];
    buffer.get(bytes);
    return bytes;
  }

  // ---- measuring -------------------------------------------------------------------------

  /**
   * The timed rounds of one side of a point: median and fastest MB/s, the
   * CPU time its threads got as a share of their wall time (low when other
   * work took the cores, or the threads waited for the collector), and the
   * fresh memory the process touched (minor page faults) per byte processed.
   */
  private record Side(double medianMbps, double bestMbps, double cpuShare, double freshShare) {
    boolean disturbed() {
      return cpuShare < MIN_CPU_SHARE;
    }
  }

  /** One point: a Java path (or zip) and, when measured, the native figure beside it. */
  private record Point(Side java, Side nat) {
    boolean disturbed() {
      return java.disturbed() || (nat != null && nat.disturbed());
    }

    /** The Java rounds touched fresh memory worth more than FRESH_LIMIT of their data. */
    boolean touchedFresh() {
      return java.freshShare() > FRESH_LIMIT;
    }

    /** "*" when disturbed, "+" when it touched fresh memory while timed. */
    String mark() {
      return (disturbed() ? "*" : "") + (touchedFresh() ? "+" : "");
    }

    /** The marks of several points, each once. */
    static String marks(Point... points) {
      StringBuilder marks = new StringBuilder();
      for (Point point : points) {
        for (char mark : point.mark().toCharArray()) {
          if (marks.indexOf(String.valueOf(mark)) < 0) {
            marks.append(mark);
          }
        }
      }
      return marks.toString();
    }

    double medianRatio() {
      return java.medianMbps() / nat.medianMbps();
    }

    double bestRatio() {
      return java.bestMbps() / nat.bestMbps();
    }
  }

  /** Round times and CPU time of one side while a point is measured. */
  private static final class Series {
    private final double bytesPerRound;
    private long[] nanos = new long[64];
    private long[] faults = new long[64];
    private int rounds;
    private long wallNanos;
    private long cpuNanos;

    Series(double bytesPerRound) {
      this.bytesPerRound = bytesPerRound;
    }

    void add(Round round) {
      if (rounds == nanos.length) {
        nanos = Arrays.copyOf(nanos, rounds * 2);
        faults = Arrays.copyOf(faults, rounds * 2);
      }
      nanos[rounds] = round.nanos();
      faults[rounds++] = round.faults();
      wallNanos += round.wallNanos();
      cpuNanos += round.cpuNanos();
    }

    /**
     * Whether the last rounds run at a steady speed: they touched almost no
     * fresh memory, and their median time is within SETTLED of the fastest
     * round so far.
     */
    boolean settled() {
      if (rounds < SETTLE_WINDOW) {
        return false;
      }
      for (int i = rounds - SETTLE_WINDOW; i < rounds; i++) {
        // Some faults come from elsewhere in the virtual machine (compilers, collector).
        if (faults[i] * PAGE > FRESH_LIMIT * bytesPerRound + 64 * KIB) {
          return false;
        }
      }
      long[] last = Arrays.copyOfRange(nanos, rounds - SETTLE_WINDOW, rounds);
      Arrays.sort(last);
      long fastest = Arrays.stream(nanos, 0, rounds).min().getAsLong();
      return last[SETTLE_WINDOW / 2] <= SETTLED * fastest;
    }

    Side side() {
      long[] sorted = Arrays.copyOf(nanos, rounds);
      Arrays.sort(sorted);
      int n = sorted.length;
      double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
      long faulted = Arrays.stream(faults, 0, rounds).sum();
      return new Side(bytesPerRound * 1e3 / median, bytesPerRound * 1e3 / sorted[0],
          wallNanos == 0 ? 1 : (double) cpuNanos / wallNanos,
          faulted * PAGE / (bytesPerRound * rounds));
    }
  }

  /**
   * One round of one side: the longest thread's time, the threads' wall and
   * CPU time summed, and the minor page faults of the whole process meanwhile.
   */
  private record Round(long nanos, long wallNanos, long cpuNanos, long faults) {}

  /**
   * Minor page faults of the process so far: first touches of fresh memory
   * (from /proc/self/stat; 0 where that cannot be read).
   */
  private static long minorFaults() {
    try {
      String stat = new String(Files.readAllBytes(PROC_STAT), StandardCharsets.US_ASCII);
      String[] fields = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
      return Long.parseLong(fields[7]);
    } catch (IOException | RuntimeException e) {
      return 0;
    }
  }

  /** The whole measurement: codecs, files, threads, and the results. */
  private static final class Bench {
    final Plan plan;
    final ExecutorService pool;
    final boolean haveNative;
    final List<Input> inputs;
    final List<NativeCompressor> codecs;
    final Memory[] memory = new Memory[THREADS[THREADS.length - 1]];
    final ThreadMXBean cpu = ManagementFactory.getThreadMXBean();
    /** [codec][input][op][threads index] */
    final Point[][][][] points;
    /** [codec][input]: uncompressed / compressed size. */
    final double[][] ratios;
    /** [input][0 compress, 1 uncompress], and the zip ratio per input. */
    final Point[][] zip;
    final double[] zipRatios;
    int retried;
    /** [codec][input][side] of the stream section; see S_BLOCK and the side numbers. */
    final Side[][][] streamCompress;
    final Side[][][] streamUncompress;
    /** [codec][input]: the whole file in one block, and [frame size] as a stream, in bytes. */
    final long[][] packedLengths;
    final long[][][] streamLengths;
    /** [input][0 compress, 1 uncompress] with GZIP streams, and their lengths. */
    final Side[][] gzip;
    final long[] gzipLengths;
    final long heapAtStart = Runtime.getRuntime().totalMemory();
    /** What happened while the heap settled, for the notes. */
    String heapSettling = "";

    Bench(Plan plan, ExecutorService pool, boolean haveNative, List<Input> inputs,
        List<NativeCompressor> codecs) {
      this.plan = plan;
      this.pool = pool;
      this.haveNative = haveNative;
      this.inputs = inputs;
      this.codecs = codecs;
      points = new Point[codecs.size()][inputs.size()][Op.values().length][THREADS.length];
      ratios = new double[codecs.size()][inputs.size()];
      zip = new Point[inputs.size()][2];
      zipRatios = new double[inputs.size()];
      streamCompress = new Side[codecs.size()][inputs.size()][];
      streamUncompress = new Side[codecs.size()][inputs.size()][];
      packedLengths = new long[codecs.size()][inputs.size()];
      streamLengths = new long[codecs.size()][inputs.size()][FRAMES];
      gzip = new Side[inputs.size()][2];
      gzipLengths = new long[inputs.size()];
      int maxLength = inputs.stream().mapToInt(i -> i.data().length).max().orElse(0);
      int maxBound = 0;
      for (NativeCompressor codec : codecs) {
        maxBound = Math.max(maxBound, bound(codec, maxLength));
      }
      for (int t = 0; t < memory.length; t++) {
        memory[t] = new Memory(maxLength, maxBound, haveNative);
      }
    }

    /**
     * Runs every Java path (and the native timer) on a small input for a
     * while, so that no point pays for compiling the shared code.
     */
    void warmUpJit() throws Exception {
      byte[] sample = Arrays.copyOf(inputs.get(0).data(),
          Math.min(4 * KIB, inputs.get(0).data().length));
      long start = System.nanoTime();
      for (NativeCompressor codec : codecs) {
        Lane lane = lane(codec, new Input("sample", sample), codec.compress(sample), 0, null);
        for (Op op : Op.values()) {
          List<SideSpec> sides = new ArrayList<>();
          sides.add(new SideSpec(List.of(javaWork(op, codec, lane)), 0, false));
          if (haveNative) {
            sides.add(new SideSpec(List.of(nativeWork(op, codec, lane)), 0, false));
          }
          rounds(sides, 64, 10, plan.jitNanos, newSeries(sides));
        }
      }
      System.out.printf("JIT warm-up: %.1f s%n", (System.nanoTime() - start) / 1e9);
    }

    /**
     * Lets the heap grow to its working size before anything is timed, as
     * it has in a program that has run for a while: the first codec's paths
     * that return new arrays, on every thread at once, on the largest file
     * and on the file nearest 1 MB, each until a stretch of rounds touches
     * almost no fresh memory (together for at most plan.heapNanos). How fast
     * the first of them ran at its start and at its end goes into the notes.
     */
    void settleHeap() throws Exception {
      Input largest = inputs.get(0);
      Input nearMib = inputs.get(0);
      for (Input input : inputs) {
        if (input.data().length > largest.data().length) {
          largest = input;
        }
        if (Math.abs(Math.log(input.data().length / (double) MIB))
            < Math.abs(Math.log(nearMib.data().length / (double) MIB))) {
          nearMib = input;
        }
      }
      NativeCompressor codec = codecs.get(0);
      long heapBefore = Runtime.getRuntime().totalMemory();
      long start = System.nanoTime();
      Side first = null;
      Side firstEnd = null;
      boolean settled = true;
      List<Input> settleOn = largest == nearMib ? List.of(largest) : List.of(largest, nearMib);
      List<Op> ops = List.of(Op.UNCOMPRESS_NEW, Op.COMPRESS_NEW);
      int steps = settleOn.size() * ops.size();
      int step = 0;
      for (Input input : settleOn) {
        byte[] packed = codec.compress(input.data());
        int repetitions = repetitions(input.data().length);
        double bytesPerRound = (double) memory.length * input.data().length * repetitions;
        for (Op op : ops) {
          List<Work> works = new ArrayList<>();
          for (int t = 0; t < memory.length; t++) {
            works.add(javaWork(op, codec, lane(codec, input, packed, t, op)));
          }
          // Each step may take its share of the time and what earlier ones left.
          long limit = start + plan.heapNanos * ++step / steps;
          List<SideSpec> sides = List.of(new SideSpec(works, bytesPerRound, true));
          Series slice;
          do {
            Series[] series = newSeries(sides);
            rounds(sides, repetitions, SETTLE_WINDOW, 200_000_000L, series);
            slice = series[0];
            if (first == null) {
              first = slice.side();
            }
            if (step == 1) {
              firstEnd = slice.side();
            }
          } while (!slice.settled() && System.nanoTime() < limit);
          settled &= slice.settled();
        }
      }
      heapSettling = String.format("Before measuring, the paths that return new arrays ran on"
          + " %s with %d threads for %.1f s, while the heap went from %s to %s%s. %s %s on %s"
          + " ran at %.0f MB/s in its first 0.2 s, touching fresh pages worth %.0f%% of the"
          + " data, and at %.0f MB/s (%.0f%%) in its last.", settleOn.stream()
          .map(Input::name).collect(Collectors.joining(" and ")), memory.length,
          (System.nanoTime() - start) / 1e9, sizeName(heapBefore),
          sizeName(Runtime.getRuntime().totalMemory()),
          settled ? " and the rounds settled" : " (the rounds had not yet settled)",
          codec.codec(), Op.UNCOMPRESS_NEW.label, largest.name(), first.medianMbps(),
          first.freshShare() * 100, firstEnd.medianMbps(), firstEnd.freshShare() * 100);
      System.out.println(heapSettling);
    }

    /**
     * Checks and times every path of every codec on every file, then times
     * once more the paths whose figures were disturbed, most disturbed first
     * and for at most plan.retryNanos, keeping the less disturbed attempt:
     * other work on the machine has often moved on by then.
     */
    void measureCodecs() throws Exception {
      // Largest first: the heap grows to what the largest file's arrays
      // need before the smaller files are timed.
      Integer[] order = new Integer[inputs.size()];
      for (int f = 0; f < order.length; f++) {
        order[f] = f;
      }
      Arrays.sort(order, Comparator.comparingInt((Integer f) -> inputs.get(f).data().length)
          .reversed());
      List<int[]> disturbed = new ArrayList<>();
      for (int c = 0; c < codecs.size(); c++) {
        NativeCompressor codec = codecs.get(c);
        for (int f : order) {
          long start = System.nanoTime();
          Input input = inputs.get(f);
          byte[] packed = codec.compress(input.data());
          ratios[c][f] = (double) input.data().length / packed.length;
          verify(codec, input, lane(codec, input, packed, 0, null), haveNative);
          for (Op op : Op.values()) {
            Point[] measured = measurePath(codec, input, packed, op);
            points[c][f][op.ordinal()] = measured;
            if (leastCpuShare(measured) < MIN_CPU_SHARE) {
              disturbed.add(new int[] {c, f, op.ordinal()});
            }
          }
          System.out.printf("%-7s %-28s %10s ratio %5.2f  checked and measured in %.1f s%n",
              codec.codec(), input.name(), sizeName(input.data().length), ratios[c][f],
              (System.nanoTime() - start) / 1e9);
        }
      }
      if (!disturbed.isEmpty()) {
        disturbed.sort(
            Comparator.comparingDouble(at -> leastCpuShare(points[at[0]][at[1]][at[2]])));
        long start = System.nanoTime();
        for (int[] at : disturbed) {
          if (System.nanoTime() - start > plan.retryNanos) {
            break;
          }
          retried++;
          NativeCompressor codec = codecs.get(at[0]);
          Input input = inputs.get(at[1]);
          Op op = Op.values()[at[2]];
          Point[] again = measurePath(codec, input, codec.compress(input.data()), op);
          if (leastCpuShare(again) > leastCpuShare(points[at[0]][at[1]][at[2]])) {
            points[at[0]][at[1]][at[2]] = again;
          }
        }
        System.out.printf("%d of %d disturbed paths timed again in %.1f s%n", retried,
            disturbed.size(), (System.nanoTime() - start) / 1e9);
      }
    }

    /**
     * Times one path of one codec on one file: Java and native, one and two
     * threads, four sides in turn. Returns the point of each thread count.
     */
    private Point[] measurePath(NativeCompressor codec, Input input, byte[] packed, Op op)
        throws Exception {
      Lane[] lanes = new Lane[memory.length];
      for (int t = 0; t < lanes.length; t++) {
        lanes[t] = lane(codec, input, packed, t, op);
      }
      int repetitions = repetitions(input.data().length);
      List<SideSpec> sides = new ArrayList<>();
      for (int threads : THREADS) {
        List<Work> java = new ArrayList<>();
        List<Work> nat = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
          java.add(javaWork(op, codec, lanes[t]));
          if (haveNative) {
            nat.add(nativeWork(op, codec, lanes[t]));
          }
        }
        double bytes = (double) threads * input.data().length * repetitions;
        sides.add(new SideSpec(java, bytes, op.allocates));
        if (haveNative) {
          sides.add(new SideSpec(nat, bytes, false));
        }
      }
      Side[] measured = measure(sides, repetitions);
      int perThreads = haveNative ? 2 : 1;
      Point[] result = new Point[THREADS.length];
      for (int ti = 0; ti < THREADS.length; ti++) {
        result[ti] = new Point(measured[ti * perThreads],
            haveNative ? measured[ti * perThreads + 1] : null);
      }
      return result;
    }

    private static double leastCpuShare(Point[] points) {
      double least = 1;
      for (Point point : points) {
        least = Math.min(least, point.java().cpuShare());
        if (point.nat() != null) {
          least = Math.min(least, point.nat().cpuShare());
        }
      }
      return least;
    }

    /** java.util.zip on each file, one thread, for comparison. */
    void measureZip() throws Exception {
      for (int f = 0; f < inputs.size(); f++) {
        byte[] data = inputs.get(f).data();
        byte[] out = new byte[deflateBound(data.length)];
        Deflater deflater = new Deflater(ZIP_LEVEL);
        byte[] deflated = Arrays.copyOf(out, deflate(deflater, data, out));
        deflater.end();
        byte[] restored = new byte[data.length];
        Inflater inflater = new Inflater();
        int length = inflate(inflater, deflated, restored);
        inflater.end();
        expectSame(data, Arrays.copyOf(restored, length), "zip, " + inputs.get(f).name(),
            "round trip");
        zipRatios[f] = (double) data.length / deflated.length;
        int repetitions = repetitions(data.length);
        for (int d = 0; d < 2; d++) {
          Side[] measured = measure(List.of(new SideSpec(List.of(zipWork(d == 0, data,
              deflated)), (double) data.length * repetitions, false)), repetitions);
          zip[f][d] = new Point(measured[0], null);
        }
      }
      System.out.println("java.util.zip measured");
    }

    /**
     * The framed streams against the block calls, one thread: for each codec
     * and file (largest first), the compress sides timed in turn, then the
     * uncompress sides; then GZIP streams on each file.
     */
    void measureStreams() throws Exception {
      long begin = System.nanoTime();
      Integer[] order = new Integer[inputs.size()];
      for (int f = 0; f < order.length; f++) {
        order[f] = f;
      }
      Arrays.sort(order, Comparator.comparingInt((Integer f) -> inputs.get(f).data().length)
          .reversed());
      for (int c = 0; c < codecs.size(); c++) {
        NativeCompressor codec = codecs.get(c);
        for (int f : order) {
          long start = System.nanoTime();
          Input input = inputs.get(f);
          StreamData d = new StreamData(codec, input);
          packedLengths[c][f] = d.packed.length;
          for (int k = 0; k < FRAMES; k++) {
            streamLengths[c][f][k] = d.streams[k].length;
          }
          int repetitions = repetitions(input.data().length);
          double bytes = (double) input.data().length * repetitions;
          streamCompress[c][f] = measure(oneThreadSides(streamCompressWorks(codec, d), bytes),
              repetitions, plan.streamSettleNanos);
          streamUncompress[c][f] = measure(
              oneThreadSides(streamUncompressWorks(codec, d), bytes), repetitions,
              plan.streamSettleNanos);
          System.out.printf("%-7s %-28s streams checked and measured in %.1f s%n",
              codec.codec(), input.name(), (System.nanoTime() - start) / 1e9);
        }
      }
      for (int f : order) {
        byte[] data = inputs.get(f).data();
        ArraySink sink = new ArraySink(data.length / 2);
        writeGzip(sink, data);
        byte[] gzipped = sink.toArray();
        byte[] restored = new byte[data.length];
        int read = readStream(gunzip(new ArraySource(gzipped)), restored);
        expectSame(data, Arrays.copyOf(restored, read), "GZIP streams, "
            + inputs.get(f).name(), "round trip");
        gzipLengths[f] = gzipped.length;
        int repetitions = repetitions(data.length);
        for (int d = 0; d < 2; d++) {
          gzip[f][d] = measure(List.of(new SideSpec(List.of(gzipWork(d == 0, data, gzipped)),
              (double) data.length * repetitions, true)), repetitions,
              plan.streamSettleNanos)[0];
        }
      }
      System.out.printf("streams and GZIP streams measured in %.1f s%n",
          (System.nanoTime() - begin) / 1e9);
    }

    /** One side per work, each on one thread; every side makes new streams, so it settles. */
    private static List<SideSpec> oneThreadSides(List<Work> works, double bytesPerRound) {
      List<SideSpec> sides = new ArrayList<>();
      for (Work work : works) {
        sides.add(new SideSpec(List.of(work), bytesPerRound, true));
      }
      return sides;
    }

    private Lane lane(NativeCompressor codec, Input input, byte[] packed, int thread, Op op) {
      return new Lane(input.data(), packed, bound(codec, input.data().length), memory[thread],
          haveNative, op);
    }

    private int repetitions(int length) {
      return (int) Math.max(1, (plan.minRoundBytes + length - 1) / length);
    }

    /** One side of a group: the work of each of its threads, and the data of one round. */
    private record SideSpec(List<Work> works, double bytesPerRound, boolean settles) {}

    /**
     * Warms up, then times rounds of every side. Sides that allocate warm up
     * until their rounds have settled (see {@link Series#settled}), or for at
     * most {@code plan.settleNanos} more: after the heap has grown, rounds
     * that allocate into its fresh memory pay for first touches of its pages.
     */
    private Side[] measure(List<SideSpec> sides, int repetitions) throws Exception {
      return measure(sides, repetitions, plan.settleNanos);
    }

    /** As above, waiting at most settleNanos for the sides to settle. */
    private Side[] measure(List<SideSpec> sides, int repetitions, long settleNanos)
        throws Exception {
      Series[] warmup = newSeries(sides);
      rounds(sides, repetitions, plan.warmupRounds, plan.warmupNanos, warmup);
      long limit = System.nanoTime() + settleNanos;
      while (!settled(sides, warmup) && System.nanoTime() < limit) {
        rounds(sides, repetitions, 1, 0, warmup);
      }
      Series[] timed = newSeries(sides);
      rounds(sides, repetitions, plan.timedRounds, plan.timedNanos, timed);
      return Arrays.stream(timed).map(Series::side).toArray(Side[]::new);
    }

    private static Series[] newSeries(List<SideSpec> sides) {
      return sides.stream().map(side -> new Series(side.bytesPerRound())).toArray(Series[]::new);
    }

    private static boolean settled(List<SideSpec> sides, Series[] series) {
      for (int i = 0; i < series.length; i++) {
        if (sides.get(i).settles() && !series[i].settled()) {
          return false;
        }
      }
      return true;
    }

    /**
     * Runs rounds until both minimums are met. In each round every side runs
     * once, starting from a different side each time, so that a change in
     * the machine's speed meets every side alike.
     */
    private void rounds(List<SideSpec> sides, int repetitions, int minRounds, long minNanos,
        Series[] series) throws Exception {
      int n = sides.size();
      long start = System.nanoTime();
      for (int round = 0; round < MAX_ROUNDS
          && (round < minRounds || System.nanoTime() - start < minNanos); round++) {
        for (int k = 0; k < n; k++) {
          int i = (round + k) % n;
          series[i].add(runRound(sides.get(i).works(), repetitions));
        }
      }
    }

    /** One round: every thread's work at once, started together. */
    private Round runRound(List<Work> works, int repetitions) throws Exception {
      CyclicBarrier together = new CyclicBarrier(works.size());
      List<Callable<long[]>> tasks = new ArrayList<>();
      for (Work work : works) {
        tasks.add(() -> {
          together.await();
          long cpu0 = cpu.getCurrentThreadCpuTime();
          long wall0 = System.nanoTime();
          long nanos = work.time(repetitions);
          long wall = System.nanoTime() - wall0;
          return new long[] {nanos, wall, cpu.getCurrentThreadCpuTime() - cpu0};
        });
      }
      long faults = minorFaults();
      long nanos = 0;
      long wall = 0;
      long cpuTime = 0;
      for (Future<long[]> done : pool.invokeAll(tasks)) {
        long[] result = done.get();
        nanos = Math.max(nanos, result[0]);
        wall += result[1];
        cpuTime += result[2];
      }
      return new Round(nanos, wall, cpuTime, minorFaults() - faults);
    }

    Report report(String jvm, List<String> notes) {
      return new Report(this, jvm, notes);
    }
  }

  private static int bound(NativeCompressor codec, int length) {
    return Math.toIntExact(codec.maxCompressedLength(length));
  }

  // ---- the report --------------------------------------------------------------------------

  /** A table printed as aligned text and as Markdown. */
  private static final class Table {
    final String title;
    final List<String> header;
    final List<List<String>> rows = new ArrayList<>();

    Table(String title, String... header) {
      this.title = title;
      this.header = List.of(header);
    }

    void add(String... cells) {
      rows.add(List.of(cells));
    }

    void print(PrintStream out) {
      int[] widths = new int[header.size()];
      for (int i = 0; i < widths.length; i++) {
        widths[i] = header.get(i).length();
        for (List<String> row : rows) {
          widths[i] = Math.max(widths[i], row.get(i).length());
        }
      }
      out.println();
      out.println(title);
      out.println(line(header, widths));
      for (List<String> row : rows) {
        out.println(line(row, widths));
      }
    }

    private static String line(List<String> cells, int[] widths) {
      StringBuilder line = new StringBuilder();
      for (int i = 0; i < cells.size(); i++) {
        String cell = cells.get(i);
        String pad = " ".repeat(widths[i] - cell.length());
        line.append(i == 0 ? cell + pad : "  " + pad + cell);
      }
      return line.toString().stripTrailing();
    }

    void markdown(StringBuilder md) {
      md.append("### ").append(title).append("\n\n");
      md.append("| ").append(String.join(" | ", header)).append(" |\n|");
      for (int i = 0; i < header.size(); i++) {
        md.append(i == 0 ? "---|" : "---:|");
      }
      md.append('\n');
      for (List<String> row : rows) {
        // A mark "*" in two cells of a row would otherwise set the text between in italics.
        md.append("| ").append(String.join(" | ", row).replace("*", "\\*")).append(" |\n");
      }
      md.append('\n');
    }
  }

  /** The tables, the summary and the notes of a run. */
  private static final class Report {
    final List<String> intro = new ArrayList<>();
    final List<Table> tables = new ArrayList<>();
    final List<String> verdicts = new ArrayList<>();
    final List<String> notes = new ArrayList<>();

    Report(Bench bench, String jvm, List<String> runNotes) {
      intro.add(String.format("Plan: %s; %s. Data: %s.", bench.plan.name, jvm,
          bench.inputs.stream().map(i -> i.name() + " (" + sizeName(i.data().length) + ")")
              .collect(Collectors.joining(", "))));
      intro.add("Each cell: Java MB/s / native MB/s and their ratio Java/native, from the"
          + " median round of each side (MB = 10^6 bytes of uncompressed data per second, in"
          + " both directions). Native: the same codec call on the same data from C++, with no"
          + " JNI in the timed loop, timed in turn with the Java path, with one thread and with"
          + " two. For the paths that return a new array the native call writes into memory"
          + " that is already there: the difference is what the new array costs.");
      for (int c = 0; c < bench.codecs.size(); c++) {
        String codec = bench.codecs.get(c).codec().name();
        tables.add(oneThread(bench, c, codec));
        tables.add(bestRounds(bench, c, codec));
        tables.add(twoThreads(bench, c, codec));
      }
      tables.add(freshTable(bench));
      tables.add(zipTable(bench));
      intro.add(String.format("Framed streams (one thread): each file written whole through"
          + " a new FramedOutputStream into a reused in-memory sink, and read back through a"
          + " new FramedInputStream into a reused array (read with the room left, so a frame"
          + " at a time) or with transferTo into a null stream; each timed in turn with the"
          + " block calls on the whole file into reused arrays, on the same data. A stream"
          + " cell: MB/s and stream / block calls (goal %.2f). Beside them, to tell where a"
          + " difference comes from: the block calls on the file cut into frame-sized pieces"
          + " (MB/s and their ratio to the whole-file call) and Adler-32 alone over 64 KiB"
          + " pieces, which the streams compute for every frame both ways. GZIP streams at"
          + " their default level on the same files for comparison.", STREAM_GOAL));
      for (int c = 0; c < bench.codecs.size(); c++) {
        String codec = bench.codecs.get(c).codec().name();
        tables.add(streamCompressTable(bench, c, codec));
        tables.add(streamUncompressTable(bench, c, codec));
      }
      tables.add(gzipTable(bench));
      if (bench.haveNative) {
        tables.add(ratioSummary(bench));
      } else {
        verdicts.add("Java/native goals not checked: no native figures");
      }
      tables.add(scalingSummary(bench));
      tables.add(streamSummary(bench));
      int points = 0;
      int disturbed = 0;
      int fresh = 0;
      for (Point[][][] byInput : bench.points) {
        for (Point[][] byOp : byInput) {
          for (Point[] byThreads : byOp) {
            for (Point point : byThreads) {
              points++;
              disturbed += point.disturbed() ? 1 : 0;
              fresh += point.touchedFresh() ? 1 : 0;
            }
          }
        }
      }
      notes.add(String.format("* = in its timed rounds a side got less than %.0f%% of the CPU"
          + " time its threads could have had (other work on the machine, or garbage"
          + " collection): %d of %d points, after timing %d disturbed paths a second time at the"
          + " end; their figures are less reliable.", MIN_CPU_SHARE * 100, disturbed, points,
          bench.retried));
      notes.add(String.format("+ = in its timed Java rounds the process touched fresh memory"
          + " (minor page faults) worth more than %.0f%% of the data processed, as when the"
          + " heap has grown and new parts of it are first written: %d of %d points. A first"
          + " touch of a page is slow on a virtual machine. Paths that allocate warm up until"
          + " their rounds settle (at most %.1f s more) before they are timed.",
          FRESH_LIMIT * 100, fresh, points, bench.plan.settleNanos / 1e9));
      int streamSides = 0;
      int streamDisturbed = 0;
      int streamFresh = 0;
      List<Side> all = new ArrayList<>();
      for (int c = 0; c < bench.codecs.size(); c++) {
        for (int f = 0; f < bench.inputs.size(); f++) {
          all.addAll(Arrays.asList(bench.streamCompress[c][f]));
          all.addAll(Arrays.asList(bench.streamUncompress[c][f]));
        }
      }
      for (Side[] byDirection : bench.gzip) {
        all.addAll(Arrays.asList(byDirection));
      }
      for (Side side : all) {
        streamSides++;
        streamDisturbed += side.disturbed() ? 1 : 0;
        streamFresh += side.freshShare() > FRESH_LIMIT ? 1 : 0;
      }
      notes.add(String.format("Streams: the marks * and + as above, for %d of %d and %d of %d"
          + " sides timed; each group of sides warms up until its rounds settle (at most %.1f s"
          + " more). Every stream timed is a new one, as a program makes one per file: a"
          + " FramedOutputStream takes a block and a compressed block of the frame size"
          + " whatever the length of the data, a FramedInputStream the same once it has read"
          + " the stream header, and GZIP streams a zlib state each.", streamDisturbed,
          streamSides, streamFresh, streamSides, bench.plan.streamSettleNanos / 1e9));
      notes.add(bench.heapSettling);
      notes.add(String.format("Heap committed: %s when measuring began, %s at the end; %s.",
          sizeName(bench.heapAtStart), sizeName(Runtime.getRuntime().totalMemory()),
          gcTotals()));
      notes.addAll(runNotes);
    }

    /** Collections and their time over the whole run, per collector. */
    private static String gcTotals() {
      return ManagementFactory.getGarbageCollectorMXBeans().stream()
          .map(gc -> String.format("%s: %d collections, %.1f s", gc.getName(),
              gc.getCollectionCount(), gc.getCollectionTime() / 1e3))
          .collect(Collectors.joining("; "));
    }

    private static Table oneThread(Bench bench, int c, String codec) {
      List<String> header = new ArrayList<>(List.of("file", "size", "ratio"));
      for (Op op : Op.values()) {
        header.add(op.label);
      }
      Table table = new Table(codec + ", one thread: Java / native MB/s, Java/native",
          header.toArray(new String[0]));
      for (int f = 0; f < bench.inputs.size(); f++) {
        Input input = bench.inputs.get(f);
        List<String> row = new ArrayList<>(List.of(input.name(),
            sizeName(input.data().length), String.format("%.2f", bench.ratios[c][f])));
        for (Op op : Op.values()) {
          Point point = bench.points[c][f][op.ordinal()][0];
          String mark = point.mark();
          row.add(point.nat() == null
              ? String.format("%.0f/-%s", point.java().medianMbps(), mark)
              : String.format("%.0f/%.0f %.2f%s", point.java().medianMbps(),
                  point.nat().medianMbps(), point.medianRatio(), mark));
        }
        table.add(row.toArray(new String[0]));
      }
      return table;
    }

    private static Table bestRounds(Bench bench, int c, String codec) {
      List<String> header = new ArrayList<>(List.of("file"));
      for (Op op : Op.values()) {
        header.add(op.label);
      }
      Table table = new Table(codec + ", one thread, fastest rounds: Java / native MB/s,"
          + " Java/native", header.toArray(new String[0]));
      for (int f = 0; f < bench.inputs.size(); f++) {
        List<String> row = new ArrayList<>(List.of(bench.inputs.get(f).name()));
        for (Op op : Op.values()) {
          Point point = bench.points[c][f][op.ordinal()][0];
          row.add(point.nat() == null
              ? String.format("%.0f/-", point.java().bestMbps())
              : String.format("%.0f/%.0f %.2f", point.java().bestMbps(),
                  point.nat().bestMbps(), point.bestRatio()));
        }
        table.add(row.toArray(new String[0]));
      }
      return table;
    }

    private static Table twoThreads(Bench bench, int c, String codec) {
      List<String> header = new ArrayList<>(List.of("file"));
      for (Op op : Op.values()) {
        header.add(op.label);
      }
      Table table = new Table(codec + ", two threads: Java MB/s (both threads), Java 2 threads"
          + " / 1 thread (native 2 / 1)", header.toArray(new String[0]));
      for (int f = 0; f < bench.inputs.size(); f++) {
        List<String> row = new ArrayList<>(List.of(bench.inputs.get(f).name()));
        for (Op op : Op.values()) {
          Point one = bench.points[c][f][op.ordinal()][0];
          Point two = bench.points[c][f][op.ordinal()][1];
          String mark = Point.marks(one, two);
          String nativeScaling = two.nat() == null ? ""
              : String.format(" (%.2fx)", two.nat().medianMbps() / one.nat().medianMbps());
          row.add(String.format("%.0f  %.2fx%s%s", two.java().medianMbps(),
              two.java().medianMbps() / one.java().medianMbps(), nativeScaling, mark));
        }
        table.add(row.toArray(new String[0]));
      }
      return table;
    }

    /** How much fresh memory the paths that return new arrays touched while timed. */
    private static Table freshTable(Bench bench) {
      List<String> header = new ArrayList<>(List.of("file"));
      List<Op> allocating = Arrays.stream(Op.values()).filter(op -> op.allocates)
          .collect(Collectors.toList());
      for (NativeCompressor codec : bench.codecs) {
        for (Op op : allocating) {
          header.add(codec.codec() + " " + op.label + " 1 / 2 threads");
        }
      }
      Table table = new Table("Paths that return new arrays: fresh memory touched in the timed"
          + " rounds (minor page faults x 4 KB), as % of the data processed",
          header.toArray(new String[0]));
      for (int f = 0; f < bench.inputs.size(); f++) {
        List<String> row = new ArrayList<>(List.of(bench.inputs.get(f).name()));
        for (int c = 0; c < bench.codecs.size(); c++) {
          for (Op op : allocating) {
            Point[] byThreads = bench.points[c][f][op.ordinal()];
            row.add(String.format("%.0f%% / %.0f%%", byThreads[0].java().freshShare() * 100,
                byThreads[1].java().freshShare() * 100));
          }
        }
        table.add(row.toArray(new String[0]));
      }
      return table;
    }

    private static Table zipTable(Bench bench) {
      List<String> header = new ArrayList<>(List.of("file", "zip-" + ZIP_LEVEL + " compress",
          "zip-" + ZIP_LEVEL + " uncompress", "zip-" + ZIP_LEVEL + " ratio"));
      for (NativeCompressor codec : bench.codecs) {
        header.add(codec.codec().name() + " c / u vs zip");
      }
      Table table = new Table("java.util.zip level " + ZIP_LEVEL + " for comparison (Deflater"
          + " and Inflater on byte[], one thread, MB/s), and each codec's byte[] paths (into"
          + " byte[]) as multiples of it", header.toArray(new String[0]));
      for (int f = 0; f < bench.inputs.size(); f++) {
        Point deflate = bench.zip[f][0];
        Point inflate = bench.zip[f][1];
        List<String> row = new ArrayList<>(List.of(bench.inputs.get(f).name(),
            String.format("%.0f%s", deflate.java().medianMbps(), deflate.mark()),
            String.format("%.0f%s", inflate.java().medianMbps(), inflate.mark()),
            String.format("%.2f", bench.zipRatios[f])));
        for (int c = 0; c < bench.codecs.size(); c++) {
          Point compress = bench.points[c][f][Op.COMPRESS_INTO.ordinal()][0];
          Point uncompress = bench.points[c][f][Op.UNCOMPRESS_INTO.ordinal()][0];
          row.add(String.format("%.1fx / %.1fx",
              compress.java().medianMbps() / deflate.java().medianMbps(),
              uncompress.java().medianMbps() / inflate.java().medianMbps()));
        }
        table.add(row.toArray(new String[0]));
      }
      return table;
    }

    /** "*" when a side was disturbed, "+" when it touched fresh memory, each once. */
    private static String sideMarks(Side... sides) {
      boolean disturbed = false;
      boolean fresh = false;
      for (Side side : sides) {
        disturbed |= side.disturbed();
        fresh |= side.freshShare() > FRESH_LIMIT;
      }
      return (disturbed ? "*" : "") + (fresh ? "+" : "");
    }

    /** MB/s of a side, its ratio to a reference side, and the marks of both. */
    private static String against(Side side, Side reference) {
      return String.format("%.0f %.2f%s", side.medianMbps(),
          side.medianMbps() / reference.medianMbps(), sideMarks(side, reference));
    }

    private static Table streamCompressTable(Bench bench, int c, String codec) {
      List<String> header = new ArrayList<>(List.of("file", "size", "ratio block calls"));
      for (int size : FRAME_SIZES) {
        header.add("ratio stream " + frameName(size));
      }
      header.add("block calls");
      for (int size : FRAME_SIZES) {
        header.add("block calls on " + frameName(size) + " pieces");
      }
      for (int size : FRAME_SIZES) {
        header.add("stream " + frameName(size));
      }
      Table table = new Table(codec + ", framed streams, compress, one thread: MB/s and"
          + " ratio to the block calls", header.toArray(new String[0]));
      for (int f = 0; f < bench.inputs.size(); f++) {
        Input input = bench.inputs.get(f);
        double length = input.data().length;
        Side[] sides = bench.streamCompress[c][f];
        Side block = sides[S_BLOCK];
        List<String> row = new ArrayList<>(List.of(input.name(), sizeName(input.data().length),
            String.format("%.2f", length / bench.packedLengths[c][f])));
        for (int k = 0; k < FRAMES; k++) {
          row.add(String.format("%.2f", length / bench.streamLengths[c][f][k]));
        }
        row.add(String.format("%.0f%s", block.medianMbps(), sideMarks(block)));
        for (int k = 0; k < FRAMES; k++) {
          row.add(against(sides[sPieces(k)], block));
        }
        for (int k = 0; k < FRAMES; k++) {
          row.add(against(sides[sStream(k)], block));
        }
        table.add(row.toArray(new String[0]));
      }
      return table;
    }

    private static Table streamUncompressTable(Bench bench, int c, String codec) {
      List<String> header = new ArrayList<>(List.of("file", "block calls"));
      for (int size : FRAME_SIZES) {
        header.add("block calls on " + frameName(size) + " pieces");
      }
      header.add("Adler-32 alone, 64 KiB pieces");
      for (int size : FRAME_SIZES) {
        header.add("stream " + frameName(size) + " read");
        header.add("stream " + frameName(size) + " transferTo");
      }
      Table table = new Table(codec + ", framed streams, uncompress, one thread: MB/s and"
          + " ratio to the block calls", header.toArray(new String[0]));
      for (int f = 0; f < bench.inputs.size(); f++) {
        Side[] sides = bench.streamUncompress[c][f];
        Side block = sides[S_BLOCK];
        List<String> row = new ArrayList<>(List.of(bench.inputs.get(f).name(),
            String.format("%.0f%s", block.medianMbps(), sideMarks(block))));
        for (int k = 0; k < FRAMES; k++) {
          row.add(against(sides[sPieces(k)], block));
        }
        row.add(String.format("%.0f%s", sides[S_ADLER].medianMbps(),
            sideMarks(sides[S_ADLER])));
        for (int k = 0; k < FRAMES; k++) {
          row.add(against(sides[sRead(k)], block));
          row.add(against(sides[sTransfer(k)], block));
        }
        table.add(row.toArray(new String[0]));
      }
      return table;
    }

    /**
     * GZIP streams beside the framed streams: compressed size and MB/s both
     * ways (uncompressing: read into an array), per file and over all files
     * (their total bytes over their total time).
     */
    private static Table gzipTable(Bench bench) {
      List<String> header = new ArrayList<>(List.of("file", "size", "GZIP size",
          "GZIP c / u"));
      for (NativeCompressor codec : bench.codecs) {
        for (int size : FRAME_SIZES) {
          String name = codec.codec().name() + " " + frameName(size);
          header.add(name + " size");
          header.add(name + " c / u");
        }
      }
      Table table = new Table("GZIPOutputStream / GZIPInputStream at the default level beside"
          + " the framed streams, one thread: compressed size, compress / uncompress MB/s",
          header.toArray(new String[0]));
      int columns = 1 + bench.codecs.size() * FRAMES;
      long totalLength = 0;
      long[] totalSize = new long[columns];
      double[][] totalSeconds = new double[columns][2];
      for (int f = 0; f < bench.inputs.size(); f++) {
        long length = bench.inputs.get(f).data().length;
        totalLength += length;
        List<String> row = new ArrayList<>(List.of(bench.inputs.get(f).name(),
            sizeName(length)));
        for (int column = 0; column < columns; column++) {
          Side compress;
          Side uncompress;
          long size;
          if (column == 0) {
            compress = bench.gzip[f][0];
            uncompress = bench.gzip[f][1];
            size = bench.gzipLengths[f];
          } else {
            int c = (column - 1) / FRAMES;
            int k = (column - 1) % FRAMES;
            compress = bench.streamCompress[c][f][sStream(k)];
            uncompress = bench.streamUncompress[c][f][sRead(k)];
            size = bench.streamLengths[c][f][k];
          }
          totalSize[column] += size;
          totalSeconds[column][0] += length / 1e6 / compress.medianMbps();
          totalSeconds[column][1] += length / 1e6 / uncompress.medianMbps();
          row.add(sizeName(size));
          row.add(String.format("%.0f / %.0f%s", compress.medianMbps(),
              uncompress.medianMbps(), sideMarks(compress, uncompress)));
        }
        table.add(row.toArray(new String[0]));
      }
      if (bench.inputs.size() > 1) {
        List<String> row = new ArrayList<>(List.of("all files", sizeName(totalLength)));
        for (int column = 0; column < columns; column++) {
          row.add(String.format("%s (%.2f)", sizeName(totalSize[column]),
              (double) totalLength / totalSize[column]));
          row.add(String.format("%.0f / %.0f", totalLength / 1e6 / totalSeconds[column][0],
              totalLength / 1e6 / totalSeconds[column][1]));
        }
        table.add(row.toArray(new String[0]));
      }
      return table;
    }

    /** Lowest stream / block calls per codec, frame size and path, with the goal's status. */
    private Table streamSummary(Bench bench) {
      Table table = new Table(String.format("Summary: lowest stream / block calls over the"
          + " files, one thread (goal %.2f; status from the medians)", STREAM_GOAL), "codec",
          "frames", "path", "lowest (median)", "file", "lowest (fastest rounds)", "goal",
          "status");
      for (int c = 0; c < bench.codecs.size(); c++) {
        String codec = bench.codecs.get(c).codec().name();
        for (int k = 0; k < FRAMES; k++) {
          String frames = frameName(FRAME_SIZES[k]);
          String[] paths = {"compress", "uncompress read", "uncompress transferTo"};
          int[] at = {sStream(k), sRead(k), sTransfer(k)};
          for (int p = 0; p < paths.length; p++) {
            int worst = -1;
            double lowest = Double.MAX_VALUE;
            double lowestBest = Double.MAX_VALUE;
            for (int f = 0; f < bench.inputs.size(); f++) {
              Side[] sides = p == 0 ? bench.streamCompress[c][f] : bench.streamUncompress[c][f];
              double ratio = sides[at[p]].medianMbps() / sides[S_BLOCK].medianMbps();
              if (ratio < lowest) {
                lowest = ratio;
                worst = f;
              }
              lowestBest = Math.min(lowestBest,
                  sides[at[p]].bestMbps() / sides[S_BLOCK].bestMbps());
            }
            boolean pass = lowest >= STREAM_GOAL;
            String file = bench.inputs.get(worst).name();
            table.add(codec, frames, paths[p], String.format("%.2f", lowest), file,
                String.format("%.2f", lowestBest), String.format("%.2f", STREAM_GOAL),
                pass ? "PASS" : "BELOW");
            if (!pass) {
              verdicts.add(String.format("%s stream, %s frames, %s: %.2f of the block calls on"
                  + " %s, below %.2f", codec, frames, paths[p], lowest, file, STREAM_GOAL));
            }
          }
        }
      }
      return table;
    }

    private Table ratioSummary(Bench bench) {
      Table table = new Table(String.format("Summary: lowest Java/native over the files, one"
          + " thread (goal: every path %.2f, direct paths %.2f; status from the medians)", GOAL,
          DIRECT_GOAL), "codec", "path", "lowest (median)", "file", "lowest (fastest rounds)",
          "goal", "status");
      for (int c = 0; c < bench.codecs.size(); c++) {
        String codec = bench.codecs.get(c).codec().name();
        for (Op op : Op.values()) {
          int worst = 0;
          double lowestBest = Double.MAX_VALUE;
          for (int f = 0; f < bench.inputs.size(); f++) {
            Point point = bench.points[c][f][op.ordinal()][0];
            if (point.medianRatio() < bench.points[c][worst][op.ordinal()][0].medianRatio()) {
              worst = f;
            }
            lowestBest = Math.min(lowestBest, point.bestRatio());
          }
          double lowest = bench.points[c][worst][op.ordinal()][0].medianRatio();
          boolean pass = lowest >= op.goal();
          table.add(codec, op.label, String.format("%.2f", lowest),
              bench.inputs.get(worst).name(), String.format("%.2f", lowestBest),
              String.format("%.2f", op.goal()), pass ? "PASS" : "BELOW");
          if (!pass) {
            verdicts.add(String.format("%s %s: Java/native %.2f on %s, below %.2f", codec,
                op.label, lowest, bench.inputs.get(worst).name(), op.goal()));
          }
        }
      }
      return table;
    }

    private Table scalingSummary(Bench bench) {
      Table table = new Table(String.format("Summary: lowest speed-up of two threads over one,"
          + " over the files (goal %.2f; status from the medians)", SCALING_GOAL), "codec",
          "path", "lowest Java 2 / 1", "file", "native 2 / 1 there", "lowest native 2 / 1",
          "goal", "status");
      for (int c = 0; c < bench.codecs.size(); c++) {
        String codec = bench.codecs.get(c).codec().name();
        for (Op op : Op.values()) {
          int worst = -1;
          double lowest = Double.MAX_VALUE;
          double lowestNative = Double.MAX_VALUE;
          for (int f = 0; f < bench.inputs.size(); f++) {
            double scaling = scaling(bench.points[c][f][op.ordinal()], false);
            if (scaling < lowest) {
              lowest = scaling;
              worst = f;
            }
            if (bench.haveNative) {
              lowestNative = Math.min(lowestNative,
                  scaling(bench.points[c][f][op.ordinal()], true));
            }
          }
          boolean pass = lowest >= SCALING_GOAL;
          table.add(codec, op.label, String.format("%.2f", lowest),
              bench.inputs.get(worst).name(),
              bench.haveNative
                  ? String.format("%.2f", scaling(bench.points[c][worst][op.ordinal()], true))
                  : "-",
              bench.haveNative ? String.format("%.2f", lowestNative) : "-",
              String.format("%.2f", SCALING_GOAL), pass ? "PASS" : "BELOW");
          if (!pass) {
            verdicts.add(String.format("%s %s: two threads %.2fx one thread on %s, below %.2f",
                codec, op.label, lowest, bench.inputs.get(worst).name(), SCALING_GOAL));
          }
        }
      }
      return table;
    }

    private static double scaling(Point[] byThreads, boolean nativeSide) {
      Side one = nativeSide ? byThreads[0].nat() : byThreads[0].java();
      Side two = nativeSide ? byThreads[1].nat() : byThreads[1].java();
      return two.medianMbps() / one.medianMbps();
    }

    void print(PrintStream out) {
      out.println();
      intro.forEach(out::println);
      tables.forEach(table -> table.print(out));
      out.println();
      if (verdicts.isEmpty()) {
        out.println("every goal met");
      } else {
        out.println("goals not met:");
        verdicts.forEach(v -> out.println("  " + v));
      }
      out.println();
      notes.forEach(out::println);
    }

    String markdown() {
      StringBuilder md = new StringBuilder();
      md.append("# Java benchmarks\n\n");
      md.append("Written by `tools/java_benchmark.sh` (the `JavaBenchmark` program); run it"
          + " again to refresh this page rather than editing it.\n\n");
      intro.forEach(line -> md.append(line).append("\n\n"));
      tables.forEach(table -> table.markdown(md));
      if (verdicts.isEmpty()) {
        md.append("Every goal met.\n\n");
      } else {
        md.append("Goals not met:\n\n");
        verdicts.forEach(v -> md.append("- ").append(v).append('\n'));
        md.append('\n');
      }
      // Escaped, so that a note starting with a mark does not become a list item.
      notes.forEach(note -> md.append(note.replace("*", "\\*").replaceFirst("^\\+", "\\\\+"))
          .append("\n\n"));
      return md.toString();
    }
  }

  private static double loadAverage() {
    return ManagementFactory.getOperatingSystemMXBean().getSystemLoadAverage();
  }

  private static String sizeName(long size) {
    if (size >= MIB) {
      return String.format(Locale.ROOT, "%.1f MB", size / 1e6);
    }
    return String.format(Locale.ROOT, "%.0f KB", size / 1e3);
  }
}
