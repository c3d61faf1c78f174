// One owner template for every OS handle kind, with a small traits class per kind.
#pragma once

#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace tessarn {

// Traits: `Native`, `static Native invalid()`, `static bool is_valid(Native)`,
// `static void close(Native)`. Move-only; closing keeps the thread's last OS
// error so that a failure path can still read it after cleanup.
template <class Traits>
class UniqueHandle {
 public:
  using Native = typename Traits::Native;

  UniqueHandle() noexcept = default;
  explicit UniqueHandle(Native handle) noexcept : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  Native get() const noexcept { return handle_; }
  bool valid() const noexcept { return Traits::is_valid(handle_); }
  explicit operator bool() const noexcept { return valid(); }

  [[nodiscard]] Native release() noexcept { return std::exchange(handle_, Traits::invalid()); }

  void reset(Native handle = Traits::invalid()) noexcept {
    const Native old = std::exchange(handle_, handle);
    if (Traits::is_valid(old)) {
      LastErrorKeeper keep;
      Traits::close(old);
    }
  }

 private:
  struct LastErrorKeeper {
#ifdef _WIN32
    DWORD saved = GetLastError();
    ~LastErrorKeeper() { SetLastError(saved); }
#else
    int saved = errno;
    ~LastErrorKeeper() { errno = saved; }
#endif
  };

  Native handle_ = Traits::invalid();
};

#ifdef _WIN32
// Kernel handles that use null for "none" (process, thread, job, pipe).
struct KernelHandleTraits {
  using Native = HANDLE;
  static Native invalid() noexcept { return nullptr; }
  static bool is_valid(Native h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Native h) noexcept { CloseHandle(h); }
};
using UniqueKernelHandle = UniqueHandle<KernelHandleTraits>;

// CreateFileW reports failure as INVALID_HANDLE_VALUE; same owner, same close.
using UniqueFileHandle = UniqueHandle<KernelHandleTraits>;

struct ServiceHandleTraits {
  using Native = SC_HANDLE;
  static Native invalid() noexcept { return nullptr; }
  static bool is_valid(Native h) noexcept { return h != nullptr; }
  static void close(Native h) noexcept { CloseServiceHandle(h); }
};
using UniqueServiceHandle = UniqueHandle<ServiceHandleTraits>;
#else
struct FdTraits {
  using Native = int;
  static Native invalid() noexcept { return -1; }
  static bool is_valid(Native fd) noexcept { return fd >= 0; }
  static void close(Native fd) noexcept { ::close(fd); }
};
using UniqueFd = UniqueHandle<FdTraits>;
#endif

}  // namespace tessarn
