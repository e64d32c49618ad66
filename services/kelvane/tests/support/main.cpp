/*
 * Runs the GoogleTest suite, unless helper mode yields an exit code first.
 */
#include <gtest/gtest.h>

#include "support/helper_mode.hpp"

int main(int argc, char** argv) {
    if (const auto code = kelvane::test::run_helper_mode()) return *code;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
