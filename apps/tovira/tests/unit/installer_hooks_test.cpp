#include "app/installer_hooks.hpp"

#include "support/service_test_env.hpp"

#include <gtest/gtest.h>

namespace tovira {
namespace {

// The start-up's question goes to the real installer: with nothing registered it must read
// "not installed" (a conversion of the installer's result that kept only has_value once made
// every machine look like it had the service).
TEST(InstallerHooks, TheStartUpSeesWhatTheServiceManagerHas) {
    {
        test::FakeSystemctl systemctl;
        kelvane::async::Runtime runtime{2};
        auto installed = runtime.block_on(installer_checks().is_service_installed());
        ASSERT_TRUE(installed.has_value()) << installed.error();
        EXPECT_FALSE(*installed);
    }
    {
        test::FakeSystemctl no_systemctl(/*with_systemctl=*/false);
        kelvane::async::Runtime runtime{2};
        auto installed = runtime.block_on(installer_checks().is_service_installed());
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(
            installed.error(),
            "Failed to detect service manager: Only systemd and openrc are supported on Linux");
    }
}

}  // namespace
}  // namespace tovira
