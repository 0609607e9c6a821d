// Hand-overs between threads that ThreadSanitizer cannot see: a library built without it (gRPC
// from the system) passes an object to another thread under synchronisation of its own.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace vornex::rt {

/// Marks `object` as handed to a library that will pass it to another thread: what this thread
/// wrote before is ordered before that thread's `take_over(object)`. Compiles to nothing unless
/// built with ThreadSanitizer.
inline void hand_over([[maybe_unused]] const void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(object));
#endif
}

/// The receiving side of `hand_over`, called first thing on the thread the library runs us on.
inline void take_over([[maybe_unused]] const void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(object));
#endif
}

}  // namespace vornex::rt
