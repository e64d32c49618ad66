/*
 * Claims body bytes with a compare-exchange loop, and lets a share take only its growth and hand
 * back its whole size once.
 */
#include "http/body_budget.hpp"

#include <utility>

namespace kelvane::http {

bool BodyBudget::take(std::uint64_t bytes) {
    auto held = held_.load(std::memory_order_relaxed);
    do {
        // Testing bytes against limit_ first keeps limit_ - bytes from wrapping. With limit 100
        // and 80 held, 20 passes and 21 fails.
        if (bytes > limit_ || held > limit_ - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

BodyShare::BodyShare(BodyShare&& other) noexcept
    : budget_(std::move(other.budget_)), size_(std::exchange(other.size_, 0)) {}

BodyShare& BodyShare::operator=(BodyShare&& other) noexcept {
    if (this != &other) {
        // The old bytes go back while budget_ still points at their budget.
        reset();
        budget_ = std::move(other.budget_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

bool BodyShare::grow_to(std::uint64_t total) {
    if (total <= size_) return true;
    if (budget_ && !budget_->take(total - size_)) return false;
    size_ = total;
    return true;
}

void BodyShare::reset() {
    if (budget_ && size_ > 0) budget_->give(size_);
    size_ = 0;
}

}  // namespace kelvane::http
