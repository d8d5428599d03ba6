// The raw native methods of com.tavro.common.compression.NativeCompressor.
//
// A handle is the address of a util::compression::Compressor; every method
// drives the codec only through that interface. Byte arrays (pinned for the
// call) and direct buffers alike reach the codec as flat memory, read
// through an ArrayByteSource and written through a CheckedArrayByteSink, so
// the codec works in place and takes no memory of its own per call beyond
// its thread's reused workspace. Failures become Java exceptions together
// with a negative result (or null); exceptions are raised only after every
// array is released.
//
// Offsets and lengths are checked before the arrays or buffers are touched,
// so a bad range is an ArrayIndexOutOfBoundsException and never an access
// outside a buffer; an input and output that overlap are refused with an
// IllegalArgumentException before any work.
#include "java/com/tavro/common/compression/native_compressor.h"

#include <jni.h>

#include <cstdint>
#include <cstdio>

#include "strings/bytestream.h"
#include "util/compression/interface/compression.h"

namespace {

constexpr char kOutOfMemoryError[] = "java/lang/OutOfMemoryError";
constexpr char kIndexError[] = "java/lang/ArrayIndexOutOfBoundsException";
constexpr char kRuntimeException[] = "java/lang/RuntimeException";
constexpr char kIllegalArgument[] = "java/lang/IllegalArgumentException";
constexpr char kNullPointer[] = "java/lang/NullPointerException";
constexpr char kCompressionException[] =
    "com/tavro/common/compression/CompressionException";

constexpr char kMallocFailed[] = "malloc() failed";
constexpr char kOverlap[] = "input and output regions overlap";
constexpr char kOverflowed[] = "output buffer overflowed";
constexpr char kCodecFailed[] = "native code returns failure";

// Raises an exception of the named class. When the class cannot be found,
// the failed lookup has left its own exception pending.
void Throw(JNIEnv* env, const char* class_name, const char* message) {
  jclass cls = env->FindClass(class_name);
  if (cls != nullptr) {
    env->ThrowNew(cls, message);
    env->DeleteLocalRef(cls);
  }
}

util::compression::Compressor* Codec(jlong handle) {
  return reinterpret_cast<util::compression::Compressor*>(handle);
}

// Checks that [offset, offset + length) lies inside [0, capacity), in 64-bit
// arithmetic; throws ArrayIndexOutOfBoundsException otherwise.
bool CheckRange(JNIEnv* env, const char* what, jlong offset, jlong length,
                jlong capacity) {
  if (offset >= 0 && length >= 0 && offset + length <= capacity) return true;
  char message[160];
  snprintf(message, sizeof message,
           "%s range [%lld, %lld + %lld) out of bounds for length %lld", what,
           static_cast<long long>(offset), static_cast<long long>(offset),
           static_cast<long long>(length), static_cast<long long>(capacity));
  Throw(env, kIndexError, message);
  return false;
}

bool CheckArrayRange(JNIEnv* env, const char* what, jbyteArray array,
                     jint offset, jint length) {
  if (array == nullptr) {
    Throw(env, kNullPointer, what);
    return false;
  }
  return CheckRange(env, what, offset, length, env->GetArrayLength(array));
}

// The largest byte[] a virtual machine reliably allocates; a longer
// announced result is refused before asking for it.
constexpr size_t kMaxJavaArrayLength = 0x7FFFFFFF - 8;

// Whether two non-empty ranges, [a, a + a_length) and [b, b + b_length),
// share a byte.
bool Overlap(uintptr_t a, size_t a_length, uintptr_t b, size_t b_length) {
  return a_length != 0 && b_length != 0 && a < b + b_length &&
         b < a + a_length;
}

// Throws IllegalArgumentException when two regions of one array overlap.
bool CheckNoArrayOverlap(JNIEnv* env, jbyteArray in, jint in_offset,
                         jint in_length, jbyteArray out, jint out_offset,
                         jint out_length) {
  if (!env->IsSameObject(in, out)) return true;
  if (!Overlap(in_offset, in_length, out_offset, out_length)) return true;
  Throw(env, kIllegalArgument, kOverlap);
  return false;
}

// When an array could not be pinned: the virtual machine may have raised
// its own OutOfMemoryError; otherwise raises one.
void ThrowPinFailed(JNIEnv* env) {
  if (!env->ExceptionCheck()) Throw(env, kOutOfMemoryError, kMallocFailed);
}

// The result of a compression for Java: the bytes written, or -1 with the
// overflow exception.
jint ReportCompression(JNIEnv* env, const CodecOutcome& outcome) {
  if (outcome.overflowed) {
    Throw(env, kIndexError, kOverflowed);
    return -1;
  }
  return static_cast<jint>(outcome.written);
}

// The result of an uncompression for Java. An output that did not fit is
// reported as such, whatever the codec said.
jint ReportUncompression(JNIEnv* env, const CodecOutcome& outcome) {
  if (outcome.overflowed) {
    Throw(env, kIndexError, kOverflowed);
    return -1;
  }
  if (outcome.ok) return static_cast<jint>(outcome.written);
  Throw(env, kCompressionException, kCodecFailed);
  return -2;
}

// What CompressInto and UncompressInto have in common.
using CodecCall = CodecOutcome (*)(util::compression::Compressor* codec,
                              const char* input, size_t input_length,
                              char* output, size_t room);
// ReportCompression or ReportUncompression.
using Report = jint (*)(JNIEnv* env, const CodecOutcome& outcome);

// Runs `call` over the two regions of byte arrays, pinned; false (with an
// exception raised) when pinning failed.
bool RunOnArrays(JNIEnv* env, util::compression::Compressor* codec,
                 CodecCall call, jbyteArray in, jint in_offset, jint in_length,
                 jbyteArray out, jint out_offset, jint out_length,
                 CodecOutcome* outcome) {
  bool pinned;
  {
    PinnedArrayRegion input(env, in, in_offset, in_length, false);
    PinnedArrayRegion output(env, out, out_offset, out_length, true);
    pinned = input.ok() && output.ok();
    if (pinned) {
      *outcome = call(codec, input.data(), input.size(), output.data(),
                      output.size());
    }
  }
  if (!pinned) ThrowPinFailed(env);
  return pinned;
}

// The body of rawCompress and rawUncompress: checked regions of two arrays.
jint ArrayMethod(JNIEnv* env, jlong handle, CodecCall call, Report report,
                 jbyteArray in, jint in_offset, jint in_length, jbyteArray out,
                 jint out_offset, jint out_length) {
  if (!CheckArrayRange(env, "input", in, in_offset, in_length) ||
      !CheckArrayRange(env, "output", out, out_offset, out_length) ||
      !CheckNoArrayOverlap(env, in, in_offset, in_length, out, out_offset,
                           out_length)) {
    return -1;
  }
  CodecOutcome outcome;
  if (!RunOnArrays(env, Codec(handle), call, in, in_offset, in_length, out,
                   out_offset, out_length, &outcome)) {
    return -1;
  }
  return report(env, outcome);
}

// The addresses of the regions of two direct buffers, checked; false with
// an exception raised otherwise.
bool GetDirectRegions(JNIEnv* env, jobject in_buffer, jint in_offset,
                      jint in_length, jobject out_buffer, jint out_offset,
                      jint out_length, char** input, char** output) {
  *input = in_buffer == nullptr
               ? nullptr
               : static_cast<char*>(env->GetDirectBufferAddress(in_buffer));
  if (*input == nullptr) {
    Throw(env, kRuntimeException, "cannot access input buffer");
    return false;
  }
  *output = out_buffer == nullptr
                ? nullptr
                : static_cast<char*>(env->GetDirectBufferAddress(out_buffer));
  if (*output == nullptr) {
    Throw(env, kRuntimeException, "cannot access output buffer");
    return false;
  }
  if (!CheckRange(env, "input", in_offset, in_length,
                  env->GetDirectBufferCapacity(in_buffer)) ||
      !CheckRange(env, "output", out_offset, out_length,
                  env->GetDirectBufferCapacity(out_buffer))) {
    return false;
  }
  *input += in_offset;
  *output += out_offset;
  if (Overlap(reinterpret_cast<uintptr_t>(*input), in_length,
              reinterpret_cast<uintptr_t>(*output), out_length)) {
    Throw(env, kIllegalArgument, kOverlap);
    return false;
  }
  return true;
}

// The body of rawCompressDirect and rawUncompressDirect: checked regions of
// two direct buffers.
jint DirectMethod(JNIEnv* env, jlong handle, CodecCall call, Report report,
                  jobject in_buffer, jint in_offset, jint in_length,
                  jobject out_buffer, jint out_offset, jint out_length) {
  char* input;
  char* output;
  if (!GetDirectRegions(env, in_buffer, in_offset, in_length, out_buffer,
                        out_offset, out_length, &input, &output)) {
    return -1;
  }
  return report(env, call(Codec(handle), input, in_length, output, out_length));
}

}  // namespace

// ---- The flat codec calls ------------------------------------------------------

CodecOutcome CompressInto(util::compression::Compressor* codec,
                          const char* input, size_t input_length, char* output,
                          size_t room) {
  strings::ArrayByteSource source(StringPiece(input, input_length));
  strings::CheckedArrayByteSink sink(output, room);
  codec->CompressStream(&source, &sink);
  CodecOutcome outcome;
  outcome.ok = true;
  outcome.overflowed = sink.Overflowed();
  outcome.written = sink.NumberOfBytesWritten();
  sink.Flush();
  return outcome;
}

CodecOutcome UncompressInto(util::compression::Compressor* codec,
                            const char* input, size_t input_length,
                            char* output, size_t room) {
  strings::ArrayByteSource source(StringPiece(input, input_length));
  strings::CheckedArrayByteSink sink(output, room);
  CodecOutcome outcome;
  outcome.ok = codec->UncompressStream(&source, &sink);
  outcome.overflowed = sink.Overflowed();
  outcome.written = sink.NumberOfBytesWritten();
  return outcome;
}

// ---- PinnedArrayRegion ----------------------------------------------------------

PinnedArrayRegion::PinnedArrayRegion(JNIEnv* env, jbyteArray array,
                                     jint offset, jint length, bool written)
    : env_(env),
      array_(array),
      offset_(offset),
      length_(length),
      release_mode_(written ? 0 : JNI_ABORT) {
  if (length_ > 0) {
    elements_ =
        static_cast<char*>(env_->GetPrimitiveArrayCritical(array_, nullptr));
  }
}

PinnedArrayRegion::~PinnedArrayRegion() {
  if (elements_ != nullptr) {
    env_->ReleasePrimitiveArrayCritical(array_, elements_, release_mode_);
  }
}

// ---- The raw methods ----------------------------------------------------------

extern "C" {

JNIEXPORT jint JNICALL Java_com_tavro_common_compression_NativeCompressor_rawCompress(
    JNIEnv* env, jclass, jlong handle, jbyteArray in, jint inOffset,
    jint inLength, jbyteArray out, jint outOffset, jint outLength) {
  return ArrayMethod(env, handle, &CompressInto, &ReportCompression, in,
                     inOffset, inLength, out, outOffset, outLength);
}

JNIEXPORT jint JNICALL
Java_com_tavro_common_compression_NativeCompressor_rawCompressDirect(
    JNIEnv* env, jclass, jlong handle, jobject inBuf, jint inOffset,
    jint inLength, jobject outBuf, jint outOffset, jint outLength) {
  return DirectMethod(env, handle, &CompressInto, &ReportCompression, inBuf,
                      inOffset, inLength, outBuf, outOffset, outLength);
}

JNIEXPORT jlong JNICALL
Java_com_tavro_common_compression_NativeCompressor_rawMaxCompressedLength(
    JNIEnv* env, jclass, jlong handle, jint length) {
  if (length < 0) {
    Throw(env, kIllegalArgument, "negative length");
    return -1;
  }
  return static_cast<jlong>(
      Codec(handle)->MaxCompressedLength(static_cast<size_t>(length)));
}

JNIEXPORT jint JNICALL
Java_com_tavro_common_compression_NativeCompressor_rawUncompress(
    JNIEnv* env, jclass, jlong handle, jbyteArray in, jint inOffset,
    jint inLength, jbyteArray out, jint outOffset, jint outLength) {
  return ArrayMethod(env, handle, &UncompressInto, &ReportUncompression, in,
                     inOffset, inLength, out, outOffset, outLength);
}

JNIEXPORT jint JNICALL
Java_com_tavro_common_compression_NativeCompressor_rawUncompressDirect(
    JNIEnv* env, jclass, jlong handle, jobject inBuf, jint inOffset,
    jint inLength, jobject outBuf, jint outOffset, jint outLength) {
  return DirectMethod(env, handle, &UncompressInto, &ReportUncompression,
                      inBuf, inOffset, inLength, outBuf, outOffset, outLength);
}

JNIEXPORT jbyteArray JNICALL
Java_com_tavro_common_compression_NativeCompressor_rawUncompressNewBuffer(
    JNIEnv* env, jclass, jlong handle, jbyteArray in, jint inOffset,
    jint inLength) {
  if (!CheckArrayRange(env, "input", in, inOffset, inLength)) return nullptr;
  util::compression::Compressor* codec = Codec(handle);
  size_t announced = 0;
  bool has_length;
  {
    PinnedArrayRegion input(env, in, inOffset, inLength, false);
    if (!input.ok()) {
      ThrowPinFailed(env);
      return nullptr;
    }
    has_length = codec->GetUncompressedLength(
        StringPiece(input.data(), input.size()), &announced);
  }
  if (!has_length) {
    Throw(env, kCompressionException, kCodecFailed);
    return nullptr;
  }
  // More than a Java array can hold: null, which the caller reports.
  if (static_cast<jint>(static_cast<uint32_t>(announced)) < 0 ||
      announced > kMaxJavaArrayLength) {
    return nullptr;
  }
  // More than the input could produce: corrupt, refused before allocating.
  if (announced > codec->MaxUncompressedLength(inLength)) {
    Throw(env, kCompressionException, kCodecFailed);
    return nullptr;
  }
  const jint length = static_cast<jint>(announced);
  jbyteArray result = env->NewByteArray(length);
  if (result == nullptr) {
    // The virtual machine may have raised its own OutOfMemoryError.
    if (!env->ExceptionCheck()) {
      Throw(env, kOutOfMemoryError, "NewByteArray() failed");
    }
    return nullptr;
  }
  CodecOutcome outcome;
  if (!RunOnArrays(env, codec, &UncompressInto, in, inOffset, inLength, result,
                   0, length, &outcome)) {
    return nullptr;
  }
  if (outcome.overflowed) {
    Throw(env, kIndexError, kOverflowed);
    return nullptr;
  }
  // A result shorter than announced is a failure, not a broken invariant.
  if (!outcome.ok || outcome.written != static_cast<size_t>(length)) {
    Throw(env, kCompressionException, kCodecFailed);
    return nullptr;
  }
  return result;
}

JNIEXPORT jint JNICALL
Java_com_tavro_common_compression_NativeCompressor_rawGetUncompressedLength(
    JNIEnv* env, jclass, jlong handle, jbyteArray in, jint inOffset,
    jint inLength) {
  if (!CheckArrayRange(env, "input", in, inOffset, inLength)) return -1;
  size_t length = 0;
  bool ok;
  {
    PinnedArrayRegion input(env, in, inOffset, inLength, false);
    if (!input.ok()) {
      ThrowPinFailed(env);
      return -1;
    }
    ok = Codec(handle)->GetUncompressedLength(
        StringPiece(input.data(), input.size()), &length);
  }
  if (ok) return static_cast<jint>(static_cast<uint32_t>(length));
  Throw(env, kCompressionException, kCodecFailed);
  return -1;
}

}  // extern "C"

