// A socket bound to the loopback address of a family (AF_INET or AF_INET6) on a free port, for
// the tests of the socket tables: `type` SOCK_STREAM is also listening, SOCK_DGRAM only bound.
//
//   std::uint16_t port = 0;
//   base::UniqueFd listener = bound_socket(AF_INET, SOCK_STREAM, &port);
//
// An invalid descriptor when any step fails; `*port` is set on success.
#pragma once

#include <cstdint>

#include "base/unique_fd.hpp"

namespace kelvane::test {

base::UniqueFd bound_socket(int family, int type, std::uint16_t* port);

}  // namespace kelvane::test
