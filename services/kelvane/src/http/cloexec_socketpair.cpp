#include "http/cloexec_socketpair.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace kelvane::http {
namespace {

using SocketpairFn = int (*)(int, int, int, int*);

SocketpairFn libc_socketpair() {
    static const SocketpairFn real = reinterpret_cast<SocketpairFn>(dlsym(RTLD_NEXT, "socketpair"));
    return real;
}

// libcurl's mapping [begin, end); empty until it has been looked up. `end` is published last, so
// a reader that sees it also sees `begin`.
std::atomic<std::uintptr_t> curl_begin{0};
std::atomic<std::uintptr_t> curl_end{0};

struct Mapping {
    std::uintptr_t inside = 0;  // an address known to lie in the object
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

// dl_iterate_phdr callback: the loaded segments' span of the object that holds `inside`.
int find_object(dl_phdr_info* info, std::size_t, void* data) {
    auto& m = *static_cast<Mapping*>(data);
    std::uintptr_t begin = UINTPTR_MAX, end = 0;
    bool holds = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const std::uintptr_t from = info->dlpi_addr + ph.p_vaddr;
        const std::uintptr_t to = from + ph.p_memsz;
        holds = holds || (m.inside >= from && m.inside < to);
        if (from < begin) begin = from;
        if (to > end) end = to;
    }
    if (!holds) return 0;
    m.begin = begin;
    m.end = end;
    return 1;
}

}  // namespace

void make_curl_socketpairs_cloexec() {
    if (curl_end.load(std::memory_order_acquire) != 0) return;
    if (libc_socketpair() == nullptr) return;
    // The version record is static data inside libcurl, so it names libcurl's mapping whatever
    // the executable's own symbols point at (a non-PIE program's function addresses would name
    // its PLT instead).
    Mapping m;
    m.inside = reinterpret_cast<std::uintptr_t>(curl_version_info(CURLVERSION_NOW));
    if (dl_iterate_phdr(find_object, &m) == 0) return;
    curl_begin.store(m.begin, std::memory_order_relaxed);
    curl_end.store(m.end, std::memory_order_release);
}

}  // namespace kelvane::http

// Takes precedence over libc's socketpair (see the header): adds SOCK_CLOEXEC to libcurl's calls
// only.
extern "C" int socketpair(int domain, int type, int protocol, int sv[2]) {
    using namespace kelvane::http;
    const SocketpairFn real = libc_socketpair();
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    const std::uintptr_t end = curl_end.load(std::memory_order_acquire);
    if (caller < end && caller >= curl_begin.load(std::memory_order_relaxed)) type |= SOCK_CLOEXEC;
    return real(domain, type, protocol, sv);
}
