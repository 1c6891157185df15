// Mutexes and locks that Clang's thread-safety analysis understands. Shared
// state is declared GUARDED_BY its mutex, functions that expect a lock held
// say REQUIRES, and a lock order is written as ACQUIRED_BEFORE. A build with
// clang and -Wthread-safety checks all of it; other compilers see plain
// standard mutexes.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define ORV_TSA(x) __attribute__((x))
#else
#define ORV_TSA(x)
#endif

#define CAPABILITY(x) ORV_TSA(capability(x))
#define SCOPED_CAPABILITY ORV_TSA(scoped_lockable)
#define GUARDED_BY(x) ORV_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ORV_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ORV_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORV_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ORV_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORV_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ORV_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ORV_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ORV_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ORV_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ORV_TSA(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) ORV_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ORV_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ORV_TSA(no_thread_safety_analysis)

namespace orv {

class CondVar;

// An exclusive mutex.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() ORV_TSA(try_acquire_capability(true)) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A reader-writer mutex.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex (or a SharedMutex for writing) for its scope.
template <class M>
class SCOPED_CAPABILITY BasicLock {
 public:
  explicit BasicLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~BasicLock() RELEASE() { mu_.unlock(); }
  BasicLock(const BasicLock&) = delete;
  BasicLock& operator=(const BasicLock&) = delete;

 private:
  friend class CondVar;
  M& mu_;
};
using MutexLock = BasicLock<Mutex>;
using WriterLock = BasicLock<SharedMutex>;

// Holds a SharedMutex for reading for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable for a Mutex held by a MutexLock. The analysis treats
// the mutex as held throughout a wait, which is what the caller sees.
class CondVar {
 public:
  template <class Pred>
  void Wait(MutexLock& lock, Pred pred) {
    std::unique_lock<std::mutex> native(lock.mu_.mu_, std::adopt_lock);
    cv_.wait(native, std::move(pred));
    native.release();
  }
  // False when the time ran out with pred still false.
  template <class Rep, class Period, class Pred>
  bool WaitFor(MutexLock& lock, std::chrono::duration<Rep, Period> timeout, Pred pred) {
    std::unique_lock<std::mutex> native(lock.mu_.mu_, std::adopt_lock);
    bool ok = cv_.wait_for(native, timeout, std::move(pred));
    native.release();
    return ok;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace orv
