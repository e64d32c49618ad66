// Hops between the asynchronous runtime and the GTK main loop. GTK and WebKit objects are
// touched only on the main loop's thread; the shell's tasks run on the runtime and hand such
// work over here.
//
//   post_to_main_loop([view] { webkit_web_view_reload(view); });   // fire and forget
//   auto width = [win] { return width_of(win); };                 // named: g++ 12 destroys a
//   int w = co_await on_main_loop(width);                           // lambda temporary twice
//
// A job posted after the main loop has stopped never runs, and `on_main_loop` then waits for
// good (it fails with std::runtime_error only if the job is destroyed unrun); the shell's main
// loop ends only as the process does. Thread-safety: both may be called
// from any thread, the main one included (the job then runs at the loop's next turn, never
// inside the caller).
#pragma once

#include "base/async/awaitable.hpp"
#include "base/async/oneshot.hpp"

#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovira::shell {

void post_to_main_loop(std::move_only_function<void()> job);

template <class F>
kelvane::async::awaitable<std::invoke_result_t<F&>> on_main_loop(F job) {
    using R = std::invoke_result_t<F&>;
    using Carried = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto [sender, receiver] = kelvane::async::make_oneshot<Carried>();
    std::move_only_function<void()> run = [job = std::move(job),
                                           sender = std::move(sender)]() mutable {
        if constexpr (std::is_void_v<R>) {
            job();
            sender.send(std::monostate{});
        } else {
            sender.send(job());
        }
    };
    post_to_main_loop(std::move(run));
    auto result = co_await receiver.recv();
    if (!result) throw std::runtime_error("the GTK main loop has stopped");
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace tovira::shell
