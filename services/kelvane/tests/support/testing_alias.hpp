// `kelvane::testing`, the earlier name of the test-support namespace, kept as an alias of
// `kelvane::test` while tests that still spell it move over. New code writes `kelvane::test`;
// delete this header once nothing includes it.
#pragma once

namespace kelvane::test {}

namespace kelvane {
namespace testing = test;
}  // namespace kelvane
