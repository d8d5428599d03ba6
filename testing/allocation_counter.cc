// A test-only library, preloaded (LD_PRELOAD) into a test JVM, that counts
// the calls a thread makes to the C allocation family (malloc, free, calloc,
// realloc and the aligned forms, which operator new and delete reach too)
// and to the memory-mapping wrappers (mmap, munmap, mremap, madvise, brk,
// sbrk) while the thread has counting switched on. Every call is forwarded
// unchanged: to the C library, or for the mapping calls straight to the
// kernel. A Java test switches counting on around code that must take no
// memory (com.tavro.common.compression.AllocationCounter).
#include <dlfcn.h>
#include <jni.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* p);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

enum Kind {
  kMalloc, kFree, kCalloc, kRealloc, kAligned, kMmap, kMunmap, kMremap,
  kMadvise, kBrk, kSbrk, kKinds
};
const char* const kNames[kKinds] = {"malloc",  "free",   "calloc", "realloc",
                                    "aligned", "mmap",   "munmap", "mremap",
                                    "madvise", "brk",    "sbrk"};

// Initial-exec thread-locals: reading them never allocates, which matters
// inside malloc.
__thread bool counting __attribute__((tls_model("initial-exec")));
__thread int64_t counts[kKinds] __attribute__((tls_model("initial-exec")));

inline void Count(Kind kind) {
  if (counting) ++counts[kind];
}

// The next definition of a symbol after this library's: the C library's,
// whose brk and sbrk keep the program break it knows of.
template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  Count(kMalloc);
  return __libc_malloc(size);
}

void free(void* p) {
  if (p != nullptr) Count(kFree);
  __libc_free(p);
}

void* calloc(size_t n, size_t size) {
  Count(kCalloc);
  return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) {
  Count(kRealloc);
  return __libc_realloc(p, size);
}

void* memalign(size_t alignment, size_t size) {
  Count(kAligned);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  Count(kAligned);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) {
  Count(kAligned);
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
    return 22;  // EINVAL
  }
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return 12;  // ENOMEM
  *result = p;
  return 0;
}

void* valloc(size_t size) {
  Count(kAligned);
  return __libc_memalign(4096, size);
}

void* mmap(void* start, size_t length, int prot, int flags, int fd,
           off_t offset) {
  Count(kMmap);
  return reinterpret_cast<void*>(
      syscall(SYS_mmap, start, length, prot, flags, fd, offset));
}

void* mmap64(void* start, size_t length, int prot, int flags, int fd,
             off_t offset) {
  return mmap(start, length, prot, flags, fd, offset);
}

int munmap(void* start, size_t length) {
  Count(kMunmap);
  return static_cast<int>(syscall(SYS_munmap, start, length));
}

void* mremap(void* old_address, size_t old_size, size_t new_size, int flags,
             ...) {
  Count(kMremap);
  // The new address is passed only with MREMAP_FIXED; passing it always is
  // harmless.
  __builtin_va_list ap;
  __builtin_va_start(ap, flags);
  void* new_address = __builtin_va_arg(ap, void*);
  __builtin_va_end(ap);
  return reinterpret_cast<void*>(syscall(SYS_mremap, old_address, old_size,
                                         new_size, flags, new_address));
}

int madvise(void* start, size_t length, int advice) {
  Count(kMadvise);
  return static_cast<int>(syscall(SYS_madvise, start, length, advice));
}

int brk(void* end) {
  Count(kBrk);
  static auto next = Next<int (*)(void*)>("brk");
  return next(end);
}

void* sbrk(intptr_t increment) {
  Count(kSbrk);
  static auto next = Next<void* (*)(intptr_t)>("sbrk");
  return next(increment);
}

// ---- The Java side: com.tavro.common.compression.AllocationCounter -------------

JNIEXPORT void JNICALL
Java_com_tavro_common_compression_AllocationCounter_start(JNIEnv*, jclass) {
  for (int64_t& count : counts) count = 0;
  counting = true;
}

JNIEXPORT jlong JNICALL
Java_com_tavro_common_compression_AllocationCounter_stop(JNIEnv*, jclass) {
  counting = false;
  int64_t total = 0;
  for (int64_t count : counts) total += count;
  return total;
}

// The counts of the last start-stop interval by kind, e.g. "malloc 3 free 3".
JNIEXPORT jstring JNICALL
Java_com_tavro_common_compression_AllocationCounter_describe(JNIEnv* env,
                                                             jclass) {
  char text[512];
  size_t used = 0;
  text[0] = '\0';
  for (int kind = 0; kind < kKinds; ++kind) {
    if (counts[kind] == 0 || used >= sizeof text) continue;
    used += snprintf(text + used, sizeof text - used, "%s%s %lld",
                     used == 0 ? "" : " ", kNames[kind],
                     static_cast<long long>(counts[kind]));
  }
  return env->NewStringUTF(used == 0 ? "none" : text);
}

}  // extern "C"
