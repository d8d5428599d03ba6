// The native methods of com.tavro.common.compression.tools.NativeTimer, a
// benchmark-only library (libtavro_native_timer.so, not part of libtavro.so).
//
// Each timing method runs one codec call over two direct buffers a given
// number of times in a C++ loop and returns the elapsed nanoseconds, so that
// the Java benchmark can set the speed of each Java path beside the speed of
// the codec itself on the same data, in the same process and cache state.
// The work per call is the JNI entry points' own flat codec call
// (CompressInto, UncompressInto): an ArrayByteSource over the input and a
// CheckedArrayByteSink over the output, driven through the process-wide
// codec handle; only the JNI transitions, argument checks and array pinning
// are missing.
#include <jni.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "java/com/tavro/common/compression/native_compressor.h"
#include "util/compression/interface/compression.h"
#include "util/compression/tessel/internal/tessel.h"
#include "util/sprock/sprock.h"

namespace {

// What the timing methods return when a call fails; Java reports it.
constexpr jlong kFailed = -1;

void ThrowIllegalArgument(JNIEnv* env, const char* message) {
  jclass cls = env->FindClass("java/lang/IllegalArgumentException");
  if (cls != nullptr) {
    env->ThrowNew(cls, message);
    env->DeleteLocalRef(cls);
  }
}

// The codec handle for a Codec constant's name ("SPROCK", "TESSEL"), or
// null with IllegalArgumentException raised.
util::compression::Compressor* CodecNamed(JNIEnv* env, jstring name) {
  if (name == nullptr) {
    ThrowIllegalArgument(env, "codec name is null");
    return nullptr;
  }
  const char* chars = env->GetStringUTFChars(name, nullptr);
  if (chars == nullptr) return nullptr;  // OutOfMemoryError pending
  util::compression::Compressor* codec = nullptr;
  if (strcmp(chars, "SPROCK") == 0) {
    codec = SprockCompressor();
  } else if (strcmp(chars, "TESSEL") == 0) {
    codec = util::compression::TesselCompressor();
  }
  env->ReleaseStringUTFChars(name, chars);
  if (codec == nullptr) ThrowIllegalArgument(env, "unknown codec");
  return codec;
}

// The input and output regions of a call: the first in_length bytes of one
// direct buffer and the whole of another. False with
// IllegalArgumentException raised when a buffer is not direct or too short.
bool Regions(JNIEnv* env, jobject in_buffer, jint in_length,
             jobject out_buffer, const char** input, char** output,
             size_t* room) {
  char* in = in_buffer == nullptr
                 ? nullptr
                 : static_cast<char*>(env->GetDirectBufferAddress(in_buffer));
  char* out = out_buffer == nullptr
                  ? nullptr
                  : static_cast<char*>(env->GetDirectBufferAddress(out_buffer));
  if (in == nullptr || out == nullptr) {
    ThrowIllegalArgument(env, "buffers must be direct");
    return false;
  }
  if (in_length < 0 || in_length > env->GetDirectBufferCapacity(in_buffer)) {
    ThrowIllegalArgument(env, "input length out of range");
    return false;
  }
  *input = in;
  *output = out;
  *room = static_cast<size_t>(env->GetDirectBufferCapacity(out_buffer));
  return true;
}

// One codec call over the regions; the bytes written, or -1 when the call
// failed or the output did not fit.
using CodecCall = CodecOutcome (*)(util::compression::Compressor* codec,
                                   const char* input, size_t input_length,
                                   char* output, size_t room);

// The codec and regions of a call, checked; false with an exception raised.
struct Call {
  util::compression::Compressor* codec;
  const char* input;
  size_t length;
  char* output;
  size_t room;

  jlong Run(CodecCall call) const {
    const CodecOutcome outcome = call(codec, input, length, output, room);
    if (!outcome.ok || outcome.overflowed) return kFailed;
    return static_cast<jlong>(outcome.written);
  }
};

bool PrepareCall(JNIEnv* env, jstring codec_name, jobject in_buffer,
                 jint in_length, jobject out_buffer, Call* prepared) {
  prepared->codec = CodecNamed(env, codec_name);
  if (prepared->codec == nullptr) return false;
  prepared->length = static_cast<size_t>(in_length);
  return Regions(env, in_buffer, in_length, out_buffer, &prepared->input,
                 &prepared->output, &prepared->room);
}

// Runs the call repetitions times; the elapsed nanoseconds, or -1 if any
// call failed (noted in the loop, reported after the clock stops).
jlong TimeLoop(JNIEnv* env, jstring codec_name, jobject in_buffer,
               jint in_length, jobject out_buffer, jint repetitions,
               CodecCall codec_call) {
  Call call;
  if (!PrepareCall(env, codec_name, in_buffer, in_length, out_buffer, &call)) {
    return kFailed;
  }
  bool failed = false;
  const auto start = std::chrono::steady_clock::now();
  for (jint i = 0; i < repetitions; ++i) {
    failed |= call.Run(codec_call) < 0;
  }
  const auto stop = std::chrono::steady_clock::now();
  if (failed) return kFailed;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start)
      .count();
}

// One call over the regions; the bytes written or -1.
jlong RunOnce(JNIEnv* env, jstring codec_name, jobject in_buffer,
              jint in_length, jobject out_buffer, CodecCall codec_call) {
  Call call;
  if (!PrepareCall(env, codec_name, in_buffer, in_length, out_buffer, &call)) {
    return kFailed;
  }
  return call.Run(codec_call);
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL
Java_com_tavro_common_compression_tools_NativeTimer_timeCompress(
    JNIEnv* env, jclass, jstring codec, jobject in, jint inLength, jobject out,
    jint repetitions) {
  return TimeLoop(env, codec, in, inLength, out, repetitions, &CompressInto);
}

JNIEXPORT jlong JNICALL
Java_com_tavro_common_compression_tools_NativeTimer_timeUncompress(
    JNIEnv* env, jclass, jstring codec, jobject in, jint inLength, jobject out,
    jint repetitions) {
  return TimeLoop(env, codec, in, inLength, out, repetitions, &UncompressInto);
}

JNIEXPORT jlong JNICALL
Java_com_tavro_common_compression_tools_NativeTimer_compress(
    JNIEnv* env, jclass, jstring codec, jobject in, jint inLength,
    jobject out) {
  return RunOnce(env, codec, in, inLength, out, &CompressInto);
}

JNIEXPORT jlong JNICALL
Java_com_tavro_common_compression_tools_NativeTimer_uncompress(
    JNIEnv* env, jclass, jstring codec, jobject in, jint inLength,
    jobject out) {
  return RunOnce(env, codec, in, inLength, out, &UncompressInto);
}

}  // extern "C"
