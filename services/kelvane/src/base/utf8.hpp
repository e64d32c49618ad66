// UTF-8 well-formedness one sequence at a time, and lossy repair that may be fed in pieces.
//
// A sequence is either the well-formed encoding of one scalar value (no overlongs, surrogates or
// code points past U+10FFFF) or a maximal ill-formed subpart, which repair replaces with one
// U+FFFD (the Unicode "substitution of maximal subparts" practice), so repaired text is always
// valid UTF-8.
//
//   Utf8Repair repair;
//   repair.feed(piece, out);   // however the input is cut, `out` ends up the same
//   repair.finish(out);        // a sequence left unfinished at the end becomes U+FFFD
//
// Uses nothing beyond the standard library: the log relay, a small static program, links this
// module without the rest of base. Functions are thread-safe; a Utf8Repair belongs to one stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::base {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

struct Utf8Sequence {
    std::size_t length;  // bytes of the sequence or of the ill-formed subpart (at least 1)
    bool valid;          // a well-formed sequence
    bool truncated;      // ill-formed only because the text ends: more bytes may complete it
};

// The sequence that starts at s[i] (i < s.size()).
Utf8Sequence utf8_sequence(std::string_view s, std::size_t i);

// Appends `s` to `out` with every ill-formed subpart replaced by U+FFFD. With `at_end` false a
// truncated sequence at the end of `s` is left out. Returns how many bytes of `s` were taken.
std::size_t append_utf8_lossy(std::string& out, std::string_view s, bool at_end = true);

// Lossy repair of a text that arrives in pieces: a sequence cut between two pieces is kept back
// (at most three bytes) until the next piece completes or breaks it.
class Utf8Repair {
public:
    void feed(std::string_view piece, std::string& out);
    void finish(std::string& out);

private:
    char held_[4]{};
    std::size_t held_size_ = 0;
};

}  // namespace kelvane::base
