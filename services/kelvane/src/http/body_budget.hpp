// BodyBudget: the bytes of request bodies that a server holds at once, over all its connections,
// and BodyShare, one holder's part of it.
//
//   auto budget = std::make_shared<http::BodyBudget>(128 * 1024 * 1024);
//   http::BodyShare share(budget);
//   if (!share.grow_to(body.size())) { /* refuse the request: the server holds enough */ }
//   // the share is given back when it is destroyed (or reset)
//
// A share grows and is given back whole. The budget is lock-free and may be shared by any
// number of threads; a share belongs to one holder at a time (movable, not copyable).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace kelvane::http {

class BodyBudget {
public:
    explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}

    // Takes `bytes` more; false, with nothing taken, when that would pass the limit.
    bool take(std::uint64_t bytes);
    void give(std::uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

    std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
    std::uint64_t limit() const { return limit_; }

private:
    const std::uint64_t limit_;
    std::atomic<std::uint64_t> held_{0};
};

class BodyShare {
public:
    BodyShare() = default;  // of no budget: grows without bound
    explicit BodyShare(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
    BodyShare(BodyShare&& other) noexcept;
    BodyShare& operator=(BodyShare&& other) noexcept;
    BodyShare(const BodyShare&) = delete;
    BodyShare& operator=(const BodyShare&) = delete;
    ~BodyShare() { reset(); }

    // Makes the share `total` bytes (never smaller than it is); false when the budget has not
    // that much left, and the share stays as it was.
    bool grow_to(std::uint64_t total);
    std::uint64_t size() const { return size_; }
    // Gives the share back.
    void reset();

private:
    std::shared_ptr<BodyBudget> budget_;
    std::uint64_t size_ = 0;
};

}  // namespace kelvane::http
