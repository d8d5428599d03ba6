// How the JNI entry points reach the bytes of Java arrays: a region of a
// byte[] is pinned with the critical-region calls for the length of one codec
// call, so that the codec reads and writes the array in place, with no copy
// and no native memory of its own, exactly as it does a direct buffer. The
// codec call itself, over flat memory, is shared with the benchmark's native
// timer, so that both measure the same work.
//
// While a region is pinned the thread makes no JNI call and does not block
// (the collector may be waiting for the release); the codec call in between
// is the only work done.
#ifndef JAVA_COM_TAVRO_COMMON_COMPRESSION_NATIVE_COMPRESSOR_H_
#define JAVA_COM_TAVRO_COMMON_COMPRESSION_NATIVE_COMPRESSOR_H_

#include <jni.h>

#include <cstddef>

#include "util/compression/interface/compression.h"

// What one codec call over flat memory produced.
struct CodecOutcome {
  bool ok = false;          // the codec succeeded
  bool overflowed = false;  // the output region was too small
  size_t written = 0;       // bytes written, at most the region's size
};

// Compresses input into the output region; on overflow the bytes that fit
// are written.
CodecOutcome CompressInto(util::compression::Compressor* codec,
                          const char* input, size_t input_length, char* output,
                          size_t room);

// Uncompresses input into the output region. A result that fits is decoded
// in place; one that does not leaves its first bytes in the region.
CodecOutcome UncompressInto(util::compression::Compressor* codec,
                            const char* input, size_t input_length,
                            char* output, size_t room);

class PinnedArrayRegion {
 public:
  // Pins array for the region [offset, offset + length), which the caller
  // has checked. An empty region pins nothing. With written false, changes
  // to the bytes are not copied back (for inputs).
  PinnedArrayRegion(JNIEnv* env, jbyteArray array, jint offset, jint length,
                    bool written);
  ~PinnedArrayRegion();
  PinnedArrayRegion(const PinnedArrayRegion&) = delete;
  PinnedArrayRegion& operator=(const PinnedArrayRegion&) = delete;

  // False when the virtual machine could not pin the array.
  bool ok() const { return length_ == 0 || elements_ != nullptr; }
  char* data() const {
    return elements_ == nullptr ? nullptr : elements_ + offset_;
  }
  size_t size() const { return static_cast<size_t>(length_); }

 private:
  JNIEnv* const env_;
  const jbyteArray array_;
  const jint offset_;
  const jint length_;
  const jint release_mode_;
  char* elements_ = nullptr;
};

#endif  // JAVA_COM_TAVRO_COMMON_COMPRESSION_NATIVE_COMPRESSOR_H_
