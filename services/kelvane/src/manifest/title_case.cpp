/*
 * Cuts a key into grapheme clusters, gives each a class, and then walks them once, collecting
 * pointers to clusters until a separator or a change of class ends the word. Each finished word is
 * re-cased and appended as UTF-8. Every case mapping names the root locale, so the result does not
 * depend on the locale of the process.
 */
#include "manifest/title_case.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>
#include <vector>

namespace kelvane::manifest {

namespace {

enum class Class { Separator, Upper, Lower, Digit, Other };

struct Grapheme {
    icu::UnicodeString text;
    Class cls;
};

Class classify(const icu::UnicodeString& g) {
    if (g == u"_" || g == u"-" || g == u" ") return Class::Separator;
    // ASCII digits only: other digits have no case and end up as Other, which never makes a
    // boundary.
    if (g.length() == 1 && g[0] >= u'0' && g[0] <= u'9') return Class::Digit;
    icu::UnicodeString upper = g, lower = g;
    upper.toUpper(icu::Locale::getRoot());
    lower.toLower(icu::Locale::getRoot());
    // Letters are told by their case mappings: where both agree, as for a dot or a CJK character,
    // the cluster has no case.
    if (upper == lower) return Class::Other;
    if (g == upper) return Class::Upper;
    if (g == lower) return Class::Lower;
    return Class::Other;
}

std::vector<Grapheme> graphemes(const icu::UnicodeString& text) {
    std::vector<Grapheme> out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // Without break data, fall back to code points.
        for (int32_t i = 0; i < text.length();) {
            int32_t next = text.moveIndex32(i, 1);
            icu::UnicodeString g(text, i, next - i);
            out.push_back({g, classify(g)});
            i = next;
        }
        return out;
    }
    it->setText(text);
    for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE;
         start = end, end = it->next()) {
        icu::UnicodeString g(text, start, end - start);
        out.push_back({g, classify(g)});
    }
    return out;
}

// A word ends between g[i] and g[i + 1].
bool boundary_after(const std::vector<Grapheme>& g, std::size_t i) {
    if (i + 1 >= g.size()) return false;
    Class a = g[i].cls, b = g[i + 1].cls;
    if (a == Class::Lower && (b == Class::Upper || b == Class::Digit)) return true;
    if (a == Class::Upper && b == Class::Digit) return true;
    if (a == Class::Digit && (b == Class::Lower || b == Class::Upper)) return true;
    // Keeps an acronym whole: in "APIServer" the word is cut after "I", since "S" is upper case
    // and "e" lower, but not after "P", where "S" follows "I".
    return a == Class::Upper && b == Class::Upper && i + 2 < g.size() &&
           g[i + 2].cls == Class::Lower;
}

std::string capitalized(const std::vector<const Grapheme*>& word) {
    icu::UnicodeString first = word.front()->text, rest;
    first.toUpper(icu::Locale::getRoot());
    for (std::size_t i = 1; i < word.size(); ++i) rest += word[i]->text;
    // Lower-cased as one string, because mappings such as the Greek final sigma depend on the
    // neighbouring letters.
    rest.toLower(icu::Locale::getRoot());
    std::string out;
    (first + rest).toUTF8String(out);
    return out;
}

}  // namespace

std::string title_case(std::string_view key) {
    auto g = graphemes(icu::UnicodeString::fromUTF8(
        icu::StringPiece(key.data(), static_cast<int32_t>(key.size()))));
    std::string out;
    // Points into `g`, which must not change while words are collected.
    std::vector<const Grapheme*> word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += capitalized(word);
        word.clear();
    };
    for (std::size_t i = 0; i < g.size(); ++i) {
        if (g[i].cls == Class::Separator) {
            flush();
            continue;
        }
        word.push_back(&g[i]);
        if (boundary_after(g, i)) flush();
    }
    // The last word has no separator or boundary after it.
    flush();
    return out;
}

}  // namespace kelvane::manifest
