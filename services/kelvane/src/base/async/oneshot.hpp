// A one-shot channel: one value, sent once, received once. Stops a server or answers one request.
//
//   auto [stop_tx, stop_rx] = kelvane::async::make_oneshot<std::monostate>();
//   group.spawn(serve(listener, std::move(stop_rx)));   // ... co_await stop_rx.recv() ...
//   stop_tx.send({});                                    // or just destroy stop_tx
//
// `send(value)` delivers once; it returns false (dropping the value) when the channel already
// carries a value or was sent on, or when the receiver is gone. Destroying the sender without
// sending closes the channel, which is a signal too: `recv()` then yields std::nullopt.
// `recv()` yields the value once; after that (or after a close) it yields std::nullopt at once.
// Use std::monostate for a signal without a value.
//
// Refuses: two coroutines waiting in `recv()` on one receiver at the same time (the second
// throws std::logic_error). Sender and receiver are move-only.
//
// Thread-safety: sender and receiver may live on different threads; each end is used by one
// task at a time. Cancellation: a cancelled `recv()` throws system_error(operation_aborted)
// and leaves the channel as it was: a value sent later is kept for the next `recv()`.
#pragma once

#include "base/async/awaitable.hpp"
#include "base/async/wait_queue.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

namespace kelvane::async {

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

namespace detail {
template <class T>
struct OneShotState {
    std::mutex mutex;
    std::optional<T> value;
    bool closed = false;  // the sender sent or was dropped
    bool receiver_gone = false;
    WaiterPtr receiver;

    // Marks the channel closed, with `v` as its value when given; wakes the receiver.
    bool close(std::optional<T> v) {
        WaiterPtr w;
        {
            std::lock_guard lock(mutex);
            if (closed) return false;
            closed = true;
            if (receiver_gone) return false;
            value = std::move(v);
            w = std::move(receiver);
        }
        if (w) w->complete();
        return true;
    }
};
}  // namespace detail

template <class T>
class OneShotSender {
public:
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotSender() { drop(); }

    bool send(T value) {
        if (!state_) return false;
        return state_->close(std::optional<T>(std::move(value)));
    }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
    void drop() {
        if (auto s = std::move(state_)) s->close(std::nullopt);
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotReceiver() { drop(); }

    awaitable<std::optional<T>> recv() { return receive(state_); }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

    void drop() {
        if (auto s = std::move(state_)) {
            std::lock_guard lock(s->mutex);
            s->receiver_gone = true;
            s->value.reset();
        }
    }

    static awaitable<std::optional<T>> receive(std::shared_ptr<detail::OneShotState<T>> s) {
        if (!s) co_return std::nullopt;
        bool refused = false;
        auto enqueue = [&](const detail::WaiterPtr& w) {
            std::lock_guard lock(s->mutex);
            if (s->closed) return false;
            if (s->receiver) {
                refused = true;
                return false;
            }
            s->receiver = w;
            return true;
        };
        auto dequeue = [s](const detail::WaiterPtr& w) {
            std::lock_guard lock(s->mutex);
            if (s->receiver != w) return false;
            s->receiver.reset();
            return true;
        };
        co_await detail::suspend(enqueue, dequeue);
        if (refused) throw std::logic_error("OneShotReceiver::recv is already waiting");
        std::optional<T> value;
        {
            std::lock_guard lock(s->mutex);
            value = std::exchange(s->value, std::nullopt);
        }
        co_return value;
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace kelvane::async
