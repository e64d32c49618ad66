// Fuzz target for the /proc readers: any bytes given as a socket table (IPv4 and IPv6) or as a
// stat record must parse or be refused without a crash; a parsed entry keeps its fields in range.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "utils/proc_tables.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvane::utils;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const bool ipv6 : {false, true}) {
        auto sockets = parse_socket_lines(text, SocketProtocol::Tcp, ipv6);
        if (!sockets) continue;
        for (const SocketEntry& s : *sockets) {
            if (s.ipv6 != ipv6) std::abort();
            (void)s.local_address_text();
        }
    }
    auto entry = parse_stat(text, kelvane::base::UtcTime{});
    if (entry && entry->start_time < kelvane::base::UtcTime{}) std::abort();
    return 0;
}
