/*
 * Checks that on_main_loop runs a job on the thread of the GLib main loop and gives its result to
 * the waiting coroutine, for a job with a value and for one without.
 */
#include "shell/main_loop.hpp"

#include "base/async/runtime.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

namespace tovira::shell {
namespace {

// The GLib default context run on a thread of its own stands in for the GTK main loop.
struct MainLoopThread {
    MainLoopThread() : loop(g_main_loop_new(g_main_context_default(), FALSE)) {
        thread = std::thread([this] {
            // Stored before the loop runs. The constructor waits until it is running, so the id is
            // set by the time a test reads it.
            id = std::this_thread::get_id();
            g_main_loop_run(loop);
        });
        while (!g_main_loop_is_running(loop)) std::this_thread::yield();
    }
    ~MainLoopThread() {
        // The loop must be told to quit before the join, which would otherwise wait forever, and
        // may be released only after its thread has ended.
        g_main_loop_quit(loop);
        thread.join();
        g_main_loop_unref(loop);
    }
    GMainLoop* loop;
    std::thread thread;
    std::thread::id id;
};

kelvane::async::awaitable<std::thread::id> where_it_ran() {
    auto job = [] { return std::this_thread::get_id(); };
    co_return co_await on_main_loop(job);
}

TEST(MainLoop, RunsTheJobOnTheMainLoopAndResumesWithItsValue) {
    MainLoopThread main_loop;
    kelvane::async::Runtime runtime{2};
    EXPECT_EQ(runtime.block_on(where_it_ran()), main_loop.id);
    int calls = 0;
    auto count = [&calls] { ++calls; };
    runtime.block_on(on_main_loop(count));
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tovira::shell
