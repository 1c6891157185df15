// A shared allowance of bytes (request bodies being read and handled, answers
// waiting to be written) that many connections draw on at once. Lock-free:
// Take either gets all it asks for or nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace orv::http {

class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}

  // Takes n bytes when they fit beside what is taken; false (nothing taken)
  // otherwise. A request larger than the whole limit never fits.
  bool Take(size_t n) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// Bytes taken from a budget, given back when the hold goes away.
class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(ByteBudget& budget, size_t n) : budget_(&budget), n_(n) {}
  BudgetHold(BudgetHold&& o) noexcept
      : budget_(std::exchange(o.budget_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  BudgetHold& operator=(BudgetHold&& o) noexcept {
    if (this != &o) {
      Release();
      budget_ = std::exchange(o.budget_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~BudgetHold() { Release(); }
  size_t bytes() const { return n_; }
  // Takes n more bytes from `budget` (the budget of what is held already);
  // false, holding what it held, when they do not fit.
  bool TakeMore(ByteBudget& budget, size_t n) {
    if (budget_ != nullptr && budget_ != &budget) return false;
    if (!budget.Take(n)) return false;
    budget_ = &budget;
    n_ += n;
    return true;
  }
  void Release() {
    if (budget_ != nullptr && n_ != 0) budget_->Give(n_);
    budget_ = nullptr;
    n_ = 0;
  }

 private:
  ByteBudget* budget_ = nullptr;
  size_t n_ = 0;
};

}  // namespace orv::http
