/*
 * Checks the default configuration of the orchestrator, the choice of its data and cache
 * directories, and the form of generated secrets. The directory rules are tried on hand-made
 * DirEnvironment values, which leaves the process alone; one further test then changes the real
 * environment to show that defaults() reads it. Since those variables belong to the whole process,
 * that test puts them back through a scope guard.
 */
#include "orchestrator/config.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support/scope_guard.hpp"

namespace kelvane::orchestrator {
namespace {

namespace fs = std::filesystem;
using test::ScopeGuard;

TEST(OrchestratorConfig, Defaults) {
    const OrchestratorConfig c = OrchestratorConfig::defaults();
    EXPECT_EQ(c.data_dir, default_data_dir());
    EXPECT_EQ(c.cache_dir, default_cache_dir());
    EXPECT_EQ(c.reconcile_interval, "5s");
    EXPECT_EQ(c.manifest_refresh_interval, "5m");
    EXPECT_EQ(c.ip_check_interval, "5s");
    EXPECT_EQ(c.forced_shutdown_timeout, "30s");
    EXPECT_EQ(c.max_parallel_downloads, 3u);
    EXPECT_EQ(c.manifest_refresh_interval_duration(), base::Duration::from_secs(300));
    EXPECT_EQ(c.ip_check_interval_duration(), base::Duration::from_secs(5));

    // The accessors pass the parser's verdict on; the fall-backs are the callers'.
    OrchestratorConfig off = c;
    // Zero is a readable duration and comes back as a value, while "soon" comes back as an error;
    // a caller has to handle the two separately.
    off.manifest_refresh_interval = "0s";
    off.ip_check_interval = "soon";
    EXPECT_EQ(off.manifest_refresh_interval_duration(), base::Duration::from_secs(0));
    // Whole results are compared, so the parser's error must arrive unchanged. The next line is
    // still needed, because two equal values would satisfy this one too.
    EXPECT_EQ(off.ip_check_interval_duration(), base::parse_duration("soon"));
    EXPECT_FALSE(off.ip_check_interval_duration());
}

// An absolute XDG directory wins and needs no home. An empty or relative one is ignored in favour
// of the home directory, then of the home from the password database, and at last of the working
// directory, where no "kelvane" part is added. Data and cache are decided separately.
TEST(OrchestratorConfig, DirectoryRules) {
    using Opt = std::optional<std::string>;
    struct Case {
        const char* name;
        // Filled by position: the home variable, the home from the password database, then the XDG
        // data and cache directories.
        DirEnvironment env;
        fs::path data;
        fs::path cache;
    } cases[] = {
        {"xdg set",
         {"/home/u", Opt(), "/xdg/data", "/xdg/cache"},
         "/xdg/data/kelvane",
         "/xdg/cache/kelvane"},
        {"xdg unset",
         {"/home/u", Opt(), Opt(), Opt()},
         "/home/u/.local/share/kelvane",
         "/home/u/.cache/kelvane"},
        {"xdg empty",
         {"/home/u", Opt(), "", ""},
         "/home/u/.local/share/kelvane",
         "/home/u/.cache/kelvane"},
        {"xdg relative",
         {"/home/u", Opt(), "rel/data", "./cache"},
         "/home/u/.local/share/kelvane",
         "/home/u/.cache/kelvane"},
        {"one of the two set",
         {"/home/u", Opt(), "/xdg/data", Opt()},
         "/xdg/data/kelvane",
         "/home/u/.cache/kelvane"},
        {"home from the password database",
         {"", "/var/lib/u", Opt(), Opt()},
         "/var/lib/u/.local/share/kelvane",
         "/var/lib/u/.cache/kelvane"},
        {"no home, xdg set",
         {Opt(), Opt(), "/xdg/data", "/xdg/cache"},
         "/xdg/data/kelvane",
         "/xdg/cache/kelvane"},
        {"no home at all", {Opt(), Opt(), Opt(), Opt()}, "./data", "./cache"},
        {"empty home, none in the database", {"", "", "", "rel"}, "./data", "./cache"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(default_data_dir(c.env), c.data);
        EXPECT_EQ(default_cache_dir(c.env), c.cache);
    }
}

// The defaults come from this process's environment.
TEST(OrchestratorConfig, DefaultsReadTheEnvironment) {
    // Copies the text, because the pointer from getenv may not outlive a later setenv. An unset
    // variable is kept apart from an empty one, so that `restore` can unset it again.
    const auto saved = [](const char* name) {
        const char* v = ::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    const auto restore = [](const char* name, const std::optional<std::string>& v) {
        if (v)
            ::setenv(name, v->c_str(), 1);
        else
            ::unsetenv(name);
    };
    // The init captures run when the lambda is created, so the old values are read before the
    // setenv calls below. The guard must stay above them.
    ScopeGuard put_back{
        [=, home = saved("HOME"), data = saved("XDG_DATA_HOME"), cache = saved("XDG_CACHE_HOME")] {
            restore("HOME", home);
            restore("XDG_DATA_HOME", data);
            restore("XDG_CACHE_HOME", cache);
        }};
    ::setenv("HOME", "/home/tester", 1);
    ::setenv("XDG_DATA_HOME", "/srv/xdg-data", 1);
    ::unsetenv("XDG_CACHE_HOME");
    const OrchestratorConfig c = OrchestratorConfig::defaults();
    // Data follows the XDG variable and cache falls back to HOME, so both sources are seen to be
    // read.
    EXPECT_EQ(c.data_dir, fs::path("/srv/xdg-data/kelvane"));
    EXPECT_EQ(c.cache_dir, fs::path("/home/tester/.cache/kelvane"));
}

TEST(TransientSecret, CanonicalLowerCaseV4AndNewEachTime) {
    // The fixed 4 is the UUID version, and the first digit of the fourth group is limited to the
    // values of the standard variant. Capital letters do not match.
    const std::regex canonical(
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // A set drops duplicates, so its size equals the number of rounds only if no secret came
    // twice.
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        const std::string s = generate_transient_secret();
        EXPECT_TRUE(std::regex_match(s, canonical)) << s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace kelvane::orchestrator
