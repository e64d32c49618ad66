#include "base/utf8.hpp"

namespace kelvane::base {

Utf8Sequence utf8_sequence(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {1, true, false};
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {1, false, false};
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return {k, false, true};
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {k, false, false};
    }
    return {len, true, false};
}

std::size_t append_utf8_lossy(std::string& out, std::string_view s, bool at_end) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Runs of ASCII are the common case: copy them whole.
        std::size_t j = i;
        while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
        out.append(s.substr(i, j - i));
        i = j;
        if (i == s.size()) break;
        const auto seq = utf8_sequence(s, i);
        if (seq.truncated && !at_end) break;
        if (seq.valid) {
            out.append(s.substr(i, seq.length));
        } else {
            out.append(kReplacementCharacter);
        }
        i += seq.length;
    }
    return i;
}

void Utf8Repair::feed(std::string_view piece, std::string& out) {
    // Complete (or break) the held sequence one byte at a time: it needs at most three more.
    while (held_size_ > 0 && !piece.empty()) {
        held_[held_size_++] = piece.front();
        const auto seq = utf8_sequence(std::string_view(held_, held_size_), 0);
        if (seq.truncated) {
            piece.remove_prefix(1);
            continue;
        }
        if (seq.valid) {
            out.append(held_, held_size_);
            piece.remove_prefix(1);
        } else {
            // The new byte does not continue the sequence: the held bytes are one ill-formed
            // subpart, and the byte starts afresh.
            out.append(kReplacementCharacter);
        }
        held_size_ = 0;
    }
    if (held_size_ > 0) return;  // the piece ended inside the held sequence
    const std::size_t taken = append_utf8_lossy(out, piece, /*at_end=*/false);
    piece.remove_prefix(taken);
    piece.copy(held_, piece.size());
    held_size_ = piece.size();
}

void Utf8Repair::finish(std::string& out) {
    if (held_size_ > 0) out.append(kReplacementCharacter);
    held_size_ = 0;
}

}  // namespace kelvane::base
