#pragma once
// Lock contracts the compiler checks: clang's thread-safety attributes behind
// macros (nothing under other compilers), and a mutex and scoped lock that
// carry them. State a lock guards is declared GUARDED_BY(that lock); functions
// that expect the lock held say REQUIRES, those that take it EXCLUDES. The
// clang tree builds with -Wthread-safety -Werror, so an access without the lock
// fails the build there.
//
// Header only, standard library only: any module includes it, the kernel's too.
//
// Threads: Mutex and MutexLock are std::mutex and a scoped lock over it.
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define PROJECT_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define PROJECT_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) PROJECT_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY PROJECT_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) PROJECT_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) PROJECT_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) PROJECT_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PROJECT_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) PROJECT_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PROJECT_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PROJECT_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) PROJECT_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) PROJECT_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS PROJECT_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace platform::dispatch {

// std::mutex as a capability. native() is for condition variables: a wait
// under MutexLock goes through MutexLock::native().
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis the caller holds the lock (a condition variable's
  // predicate runs with it held, which the analysis cannot see).
  void assert_held() const ASSERT_CAPABILITY(this) {}

  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Holds the mutex for its scope (std::unique_lock underneath, so condition
// variables can wait on it).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : lock_(m.native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the mutex within the scope, and takes it again.
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace platform::dispatch
