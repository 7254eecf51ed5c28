// Scratch objects of one thread each (buffers reused from call to call)
// that do not die with their thread.
//
// A `thread_local` object that owns memory is destroyed when its thread
// ends; with mingw-w64 that happens after the thread's storage for the
// object is gone, so the destructor reads freed memory and the program
// crashes when a thread ends. These objects are instead owned by the process
// for the whole of its life: a thread that ends leaves its few bytes of
// scratch behind.
#pragma once

#include <memory>

namespace common {

namespace detail {
// Hands `object` to the process, which keeps it as long as it runs.
void keep_until_exit(std::shared_ptr<void> object);
}  // namespace detail

// This thread's default-constructed object of type `T`; each `Tag` gives
// objects of their own, so two users of one type do not share them.
template <typename T, typename Tag = T>
T& thread_scratch() {
  thread_local T* object = nullptr;
  if (object == nullptr) {
    auto owned = std::make_shared<T>();
    object = owned.get();
    detail::keep_until_exit(std::move(owned));
  }
  return *object;
}

}  // namespace common
