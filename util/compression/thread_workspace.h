// Working memory that the codecs keep per thread between calls.
//
// A codec call leases its thread's workspace of some type T for as long as it
// runs, so that a thread that has made one call takes no fresh memory from
// the heap or the kernel for the next calls of that size or smaller. The T
// is built on the thread's first lease and destroyed when the thread exits.
// A lease taken while the thread's own T is already leased (a sink that
// itself calls the codec) gets a T of its own, freed when that lease ends.
//
//   ThreadWorkspace<WorkingMemory> memory;
//   memory->GetHashTable(...);
#ifndef UTIL_COMPRESSION_THREAD_WORKSPACE_H_
#define UTIL_COMPRESSION_THREAD_WORKSPACE_H_

#include <cstdint>
#include <memory>

namespace util {
namespace compression {

// The number of per-thread workspaces alive in the process, of every type:
// a thread's workspaces stop counting when the thread exits.
int64_t LiveThreadWorkspaces();

namespace internal {
void CountThreadWorkspace(int delta);
}  // namespace internal

template <typename T>
class ThreadWorkspace {
 public:
  ThreadWorkspace() {
    Slot& slot = slot_;
    if (slot.leased) {
      nested_.reset(new T);
      object_ = nested_.get();
      return;
    }
    if (slot.object == nullptr) {
      slot.object.reset(new T);
      internal::CountThreadWorkspace(1);
    }
    slot.leased = true;
    object_ = slot.object.get();
  }
  ~ThreadWorkspace() {
    if (nested_ == nullptr) slot_.leased = false;
  }
  ThreadWorkspace(const ThreadWorkspace&) = delete;
  ThreadWorkspace& operator=(const ThreadWorkspace&) = delete;

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }

 private:
  struct Slot {
    ~Slot() {
      if (object != nullptr) internal::CountThreadWorkspace(-1);
    }
    std::unique_ptr<T> object;
    bool leased = false;
  };
  static thread_local Slot slot_;

  T* object_;
  std::unique_ptr<T> nested_;
};

template <typename T>
thread_local typename ThreadWorkspace<T>::Slot ThreadWorkspace<T>::slot_;

}  // namespace compression
}  // namespace util

#endif  // UTIL_COMPRESSION_THREAD_WORKSPACE_H_
