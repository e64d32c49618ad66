// Instance tags: the mark each binary service's process carries in its environment, so that it
// can be found again whatever happened to its records (this program killed between the spawn and
// the marker save, the service's directory deleted by hand).
//
//   const std::string scope = tag_scope(data_dir);            // one per data directory
//   InstanceTag tag = InstanceTag::make(scope, "web", base::now_utc());
//   options.env.emplace_back(kInstanceTagVariable, tag.text());   // KELVANE_INSTANCE_ID=...
//   std::vector<TaggedProcess> found = find_tagged(scope);
//
// A tag's text is "{scope}.{nonce}.{spawned_ms}.{service}": the scope is the first 16 hex digits
// of the SHA-256 of the data directory's path (so that runs on other data directories, tests in
// parallel among them, never see each other's processes as their own), the nonce 16 random hex
// digits, `spawned_ms` the Unix time in milliseconds taken just before the spawn, and the
// service's name last (it may hold dots). What the service starts inherits the tag.
//
// A tag alone proves nothing: any process of ours may copy an environment. The proofs that use
// it (process_ownership.hpp) also ask for our user, the spawn time in the tag (or in the intent
// record) and the process group.
//
// `find_tagged` scans the processes of this program's effective user and reads the environment
// of each (utils/proc_environ): a few microseconds per process, so it is made only when needed
// (the first discovery of a run, a start that finds its port held, a graceful shutdown), never
// on every cycle. This program and its own process group are left out; processes that vanish or
// cannot be read during the scan are skipped (a process whose environment we may not read is
// not ours).
//
// Stateless; safe from any thread; synchronous reads of /proc.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "error/error.hpp"
#include "utils/proc_tables.hpp"

namespace kelvane::reconciler {

inline constexpr std::string_view kInstanceTagVariable = "KELVANE_INSTANCE_ID";

// The scope of the processes started for `data_dir` (an absolute path).
std::string tag_scope(const std::filesystem::path& data_dir);

struct InstanceTag {
    std::string scope;
    std::string nonce;
    base::UtcTime spawned_at{};  // to the millisecond
    std::string service;

    static InstanceTag make(std::string scope, std::string service, base::UtcTime now);
    // None for a text that is not a tag.
    static std::optional<InstanceTag> parse(std::string_view text);
    std::string text() const;
    bool operator==(const InstanceTag&) const = default;
};

struct TaggedProcess {
    utils::ProcessEntry entry;
    InstanceTag tag;
};

// Every live process of our user whose tag has `scope`, ascending by pid.
std::vector<TaggedProcess> find_tagged(
    std::string_view scope, const std::filesystem::path& proc_root = utils::default_proc_root());

// The one process, when it lives, is ours by user and carries a tag of `scope`.
std::optional<TaggedProcess> read_tagged(
    pid_t pid, std::string_view scope,
    const std::filesystem::path& proc_root = utils::default_proc_root());

}  // namespace kelvane::reconciler
