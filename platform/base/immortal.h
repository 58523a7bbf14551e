#pragma once

// Immortal<T>: a process-wide object that is built on first use and never destroyed.
//
//   const Settings& settings() {
//     static const base::Immortal<Settings> settings(read_settings());
//     return *settings;
//   }
//
// Pool threads are never joined at exit, so whatever they may touch must outlive the exit
// handlers: a plain function-local static is destroyed while such a thread can still be
// inside it. Every process-wide object of the libraries is held this way (see
// docs/runtime.md, "Process exit").
//
// Thread safety: construction is the usual thread-safe initialisation of a static; the
// object's own promises hold afterwards.

#include <new>
#include <type_traits>
#include <utility>

namespace base {

template <class T>
class Immortal {
 public:
  template <class... Args>
  explicit Immortal(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;
  // Deliberately leaves the object alive.
  ~Immortal() = default;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace base
