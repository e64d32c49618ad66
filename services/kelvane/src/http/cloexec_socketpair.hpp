// Close-on-exec for libcurl's own socket pairs, and for nobody else's.
//
//   http::make_curl_socketpairs_cloexec();   // once, before the first curl handle exists
//
// Why: libcurl 7.88 makes two kinds of socket pair with a plain socketpair() and no
// SOCK_CLOEXEC: the wake-up pair of every multi handle (curl_multi_init, and the one inside
// curl_easy_perform) and the threaded resolver's notification pair (one per name lookup). No
// option reaches them: CURLOPT_OPENSOCKETFUNCTION covers connection sockets only,
// CURLOPT_RESOLVER_START_FUNCTION runs before the resolver's pair exists, and a resolver without
// a pair needs c-ares, which we do not use. A child spawned while a transfer runs would inherit
// them.
//
// What it changes process-wide: this module defines the symbol `socketpair`, which takes
// precedence over libc's for the executable and for every shared library loaded with it. The
// definition passes each call on to libc's socketpair unchanged, except a call made from
// libcurl's own code (its return address lies in libcurl's mapping, which this function looks
// up), which gets SOCK_CLOEXEC added. Before this function has run, or when libcurl's mapping
// cannot be found, every call passes unchanged. So GTK, GLib or any other library of a program
// that links ours, and our own code, get exactly the flags they ask for.
//
// Linking: the definition sits in a static library, so a program has it only when the program
// uses this module; the HTTP client calls the function from its one-time set-up, which both
// makes the look-up and links the definition in.
//
// Thread-safe and idempotent. The interposed socketpair reads two atomics and stays
// async-signal-safe once libc's socketpair has been looked up (this function does that too).
#pragma once

namespace kelvane::http {

// Looks up libcurl's mapping, so that socketpair() calls from libcurl are close-on-exec from now
// on. Should the mapping not be found, nothing changes: curl's pairs then stay inheritable, which
// our own spawns never pass on (they close every descriptor above 2), so no request is refused
// for it.
void make_curl_socketpairs_cloexec();

}  // namespace kelvane::http
