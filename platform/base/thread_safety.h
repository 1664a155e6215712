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
// Threads: Mutex and MutexLock are std::mutex and a scoped lock over it;
// RecursiveMutex and RecursiveMutexLock the same over std::recursive_mutex;
// SharedMutex, ReaderLock and WriterLock are std::shared_mutex and its two
// scoped locks.
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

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
#define REQUIRES_SHARED(...) PROJECT_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) PROJECT_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) PROJECT_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PROJECT_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) PROJECT_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) PROJECT_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) PROJECT_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PROJECT_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) PROJECT_THREAD_ATTRIBUTE(try_acquire_shared_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) PROJECT_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) PROJECT_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS PROJECT_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace platform {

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

// std::recursive_mutex as a capability, for a lock that code run under it may
// take again on the same thread (observers told, completions and creation
// blocks run while it is held). The analysis checks what it guards like a
// Mutex's; it does not follow a second take through a call, so a function
// that takes the lock while its caller may hold it says nothing (no EXCLUDES).
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::recursive_mutex m_;
};

// Holds a RecursiveMutex for its scope.
class SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~RecursiveMutexLock() RELEASE() { m_.unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& m_;
};

// std::shared_mutex as a capability: many readers (lock_shared) or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return m_.try_lock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a SharedMutex for reading for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReaderLock() RELEASE_GENERIC() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

// Holds a SharedMutex for writing for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~WriterLock() RELEASE() { m_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace platform
