// The runtime's own threads keep SIGPIPE blocked. A write to a socket or pipe whose reader has
// gone then fails with EPIPE instead of ending the process: sendfile and write cannot be told
// MSG_NOSIGNAL. Children get a mask of their own (spawn empties it).
//
// Called first thing on every thread the runtime starts (shards, blocking pool). Workers inherit
// the mask from the thread that builds the Runtime, which blocks it while they start.
#pragma once

namespace kelvane::async::detail {

void block_sigpipe_in_this_thread();

}  // namespace kelvane::async::detail
