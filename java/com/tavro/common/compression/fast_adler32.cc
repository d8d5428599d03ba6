// The native methods of com.tavro.common.compression.FastAdler32: the
// library's vectorised Adler-32 over a region of a byte[] (pinned for the
// call) or of a direct buffer.
//
// A JVM runs no module initializers, so the first call selects the routine
// for the processor (FastAdler32Init) itself; it stores the same value
// whenever it runs.
#include <jni.h>

#include <cstdint>

#include "java/com/tavro/common/compression/native_compressor.h"
#include "util/hash/adler32_init.h"

namespace {

Adler32Function Routine() {
  static const Adler32Function routine = [] {
    FastAdler32Init();
    return FastAdler32Func;
  }();
  return routine;
}

}  // namespace

extern "C" {

// The caller (Java) has checked the range. Returns the continued checksum.
JNIEXPORT jint JNICALL Java_com_tavro_common_compression_FastAdler32_update(
    JNIEnv* env, jclass, jint adler, jbyteArray array, jint offset,
    jint length) {
  PinnedArrayRegion region(env, array, offset, length, false);
  if (!region.ok()) return adler;  // the virtual machine raised an error
  return static_cast<jint>(Routine()(static_cast<uint32>(adler),
                                     reinterpret_cast<const uint8*>(region.data()),
                                     region.size()));
}

JNIEXPORT jint JNICALL
Java_com_tavro_common_compression_FastAdler32_updateDirect(
    JNIEnv* env, jclass, jint adler, jobject buffer, jint offset,
    jint length) {
  const uint8* data =
      static_cast<const uint8*>(env->GetDirectBufferAddress(buffer));
  if (data == nullptr) return adler;  // checked by the caller
  return static_cast<jint>(
      Routine()(static_cast<uint32>(adler), data + offset, length));
}

}  // extern "C"
