/*
 * Finds the IPv4 address this machine uses towards other hosts. The route table text is parsed to
 * name an interface, that name is looked up among the addresses the kernel reports, and a
 * connected UDP socket is the fallback when either step gives nothing. Each step reports failure
 * as nullopt, so lan_ip_from moves on to the next one without telling causes apart. No state is
 * kept between calls.
 */
#include "utils/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/route.h>
#include <sys/socket.h>

#include <charconv>
#include <limits>
#include <memory>
#include <vector>

#include "base/fs.hpp"
#include "base/unique_fd.hpp"

namespace kelvane::utils {

namespace {

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const auto start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Takes the whole text or nothing: "10x" stops from_chars early and fails the end test, while
// empty or too large input fails through the error code.
std::optional<unsigned long> parse_number(std::string_view s, int base) {
    unsigned long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::string> dotted(const in_addr& addr) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
}

struct IfaddrsDeleter {
    void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};

}  // namespace

std::optional<std::string> default_route_interface(std::string_view route_table) {
    std::optional<std::string> best;
    unsigned long best_metric = std::numeric_limits<unsigned long>::max();
    bool header = true;
    while (!route_table.empty()) {
        const auto eol = route_table.find('\n');
        const auto line = route_table.substr(0, eol);
        route_table =
            eol == std::string_view::npos ? std::string_view{} : route_table.substr(eol + 1);
        if (std::exchange(header, false)) continue;  // "Iface Destination Gateway ..."
        // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
        const auto f = fields(line);
        // The mask at index 7 is the last column read, so blank and short lines must be dropped
        // before any indexing.
        if (f.size() < 8) continue;
        const auto destination = parse_number(f[1], 16);
        const auto flags = parse_number(f[3], 16);
        const auto metric = parse_number(f[6], 10);
        const auto mask = parse_number(f[7], 16);
        if (!destination || !flags || !metric || !mask) continue;
        if (*destination != 0 || *mask != 0 || (*flags & RTF_UP) == 0) continue;
        // With metrics 600 then 100 the second route replaces the first; another 100 after that
        // does not, because the comparison is strict. Testing `best` first admits a route whose
        // metric is already the maximum value.
        if (!best || *metric < best_metric) {
            best = std::string(f[0]);
            best_metric = *metric;
        }
    }
    return best;
}

std::optional<std::string> interface_ipv4(std::string_view interface_name) {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return std::nullopt;
    // Owns the list from here on, so every return below frees it; the string from dotted is a copy
    // and outlives it.
    const std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
    for (const ifaddrs* a = raw; a != nullptr; a = a->ifa_next) {
        // An entry may carry no address at all, so the null test has to come before the family is
        // read.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name == nullptr ||
            interface_name != a->ifa_name) {
            continue;
        }
        return dotted(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr);
    }
    return std::nullopt;
}

std::optional<std::string> udp_source_address(const sockaddr_in& destination) {
    const base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
        return std::nullopt;
    // A datagram connect only fixes the peer and makes the kernel pick a route; it fails when
    // there is no route to the destination.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&destination), sizeof destination) !=
        0) {
        return std::nullopt;
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return std::nullopt;
    // An unbound source (the connect chose nothing) is no address of the machine.
    if (local.sin_family != AF_INET || local.sin_addr.s_addr == htonl(INADDR_ANY))
        return std::nullopt;
    return dotted(local.sin_addr);
}

// The interface may exist and still have no IPv4 address, so the probe follows both a missing
// route and a failed lookup.
std::optional<std::string> lan_ip_from(std::string_view route_table, const sockaddr_in& probe) {
    if (const auto iface = default_route_interface(route_table)) {
        if (auto ip = interface_ipv4(*iface)) return ip;
    }
    return udp_source_address(probe);
}

std::optional<std::string> get_lan_ip() {
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(kLanProbePort);
    ::inet_pton(AF_INET, std::string(kLanProbeAddress).c_str(), &probe.sin_addr);
    // A failed read is passed on as an empty table, which has no default route, so the probe
    // socket decides.
    const auto table = base::read_file("/proc/net/route");
    return lan_ip_from(table ? std::string_view(*table) : std::string_view{}, probe);
}

}  // namespace kelvane::utils
