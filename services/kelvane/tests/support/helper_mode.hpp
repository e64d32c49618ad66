// Helper modes: a test that needs a second process of this test program (a starter that is
// killed, an orchestrator that dies before the test's own takes over) starts the program again
// with KELVANE_TEST_HELPER=<name> in its environment. The shared main then runs the helper
// registered under that name instead of the tests and exits with what it returns.
//
//   int starter_process() { ...; return 0; }
//   const kelvane::test::HelperMode starter("starter-process", starter_process);
//
//   // the test: /proc/self/exe with KELVANE_TEST_HELPER=starter-process (see kHelperVariable)
//
// A helper runs without GoogleTest, so it reports a failure on standard error and with a
// non-zero exit code. A name no helper has ends the program at once with exit code 2, rather
// than running the tests in a process the test that started it does not expect. The variable is
// removed before the helper runs, so nothing the helper starts inherits it.
#pragma once

#include <optional>
#include <string_view>

namespace kelvane::test {

inline constexpr const char* kHelperVariable = "KELVANE_TEST_HELPER";

// Registers `run` under `name` while the program starts (a namespace-scope object in the test's
// own file). Two helpers of one name end the program before any test runs.
class HelperMode {
public:
    HelperMode(std::string_view name, int (*run)());
};

// For main, before GoogleTest starts: the exit code of the helper KELVANE_TEST_HELPER names, or
// nothing when the variable is not set.
std::optional<int> run_helper_mode();

}  // namespace kelvane::test
