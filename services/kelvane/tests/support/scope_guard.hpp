// ScopeGuard: runs a callable when the scope ends, however it ends (return, a failed ASSERT, an
// exception, a coroutine frame destroyed while suspended). For restoring process state a test
// changed, or for noting that a frame was torn down.
//
//   kelvane::test::ScopeGuard restore_umask{[old = ::umask(022)] { ::umask(old); }};
//   kelvane::test::ScopeGuard mark{[&] { cleaned_up = true; }};
//
// `dismiss()` drops the action. Neither copyable nor movable, so the action runs exactly once
// and where the guard was declared. The action must not throw.
#pragma once

#include <utility>

namespace kelvane::test {

template <typename F>
class [[nodiscard]] ScopeGuard {
public:
    explicit ScopeGuard(F action) : action_(std::move(action)) {}
    ~ScopeGuard() {
        if (armed_) action_();
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

    void dismiss() { armed_ = false; }

private:
    F action_;
    bool armed_ = true;
};

}  // namespace kelvane::test
