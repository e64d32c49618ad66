#include "shell/main_loop.hpp"

#include <glib.h>

#include <memory>

namespace tovira::shell {

namespace {

using Job = std::move_only_function<void()>;

gboolean run_job(gpointer data) {
    (*static_cast<Job*>(data))();
    return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<Job*>(data); }

}  // namespace

void post_to_main_loop(std::move_only_function<void()> job) {
    auto* owned = std::make_unique<Job>(std::move(job)).release();
    // An idle source on the default context rather than g_main_context_invoke: the job never
    // runs inside its caller, even on the main thread.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_job, owned, free_job);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace tovira::shell
