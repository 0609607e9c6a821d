// A reader-writer lock that serves waiters in arrival order: a waiting writer holds back later readers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vornex::core {

/// Holds are short and never span user code or I/O, so waiting blocks the calling thread briefly.
class FairRwLock {
 public:
  void lock_shared() {
    std::unique_lock g(m_);
    const std::uint64_t ticket = next_++;
    cv_.wait(g, [&] { return ticket == serving_ && !writer_; });
    ++readers_;
    ++serving_;  // the next arrival may be served at once if it is a reader
    cv_.notify_all();
  }
  void unlock_shared() {
    std::lock_guard g(m_);
    if (--readers_ == 0) cv_.notify_all();
  }
  void lock() {
    std::unique_lock g(m_);
    const std::uint64_t ticket = next_++;
    cv_.wait(g, [&] { return ticket == serving_ && !writer_ && readers_ == 0; });
    writer_ = true;
    ++serving_;
  }
  void unlock() {
    std::lock_guard g(m_);
    writer_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;     // ticket of the next arrival
  std::uint64_t serving_ = 0;  // ticket allowed to take the lock next
  std::uint32_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace vornex::core
