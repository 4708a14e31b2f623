#pragma once

// Member names as the decoder matches them: exactly first, then without
// regard to case the way Go's encoding/json folds it.

#include <cstddef>
#include <string_view>

namespace kestrune::protocol::decoding {

// Case-insensitive key match as Go's encoding/json does it: ASCII letters
// fold, and so do the two non-ASCII letters whose case partners are ASCII
// (U+017F long s and U+212A Kelvin sign).
inline bool equalFold(std::string_view key, std::string_view lowerName) {
    std::size_t i = 0;
    for (const char expected : lowerName) {
        if (i >= key.size()) {
            return false;
        }
        char c = key[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
            ++i;
        } else if (key.substr(i, 2) == "\xC5\xBF") {
            c = 's';
            i += 2;
        } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
            c = 'k';
            i += 3;
        } else {
            ++i;
        }
        if (c != expected) {
            return false;
        }
    }
    return i == key.size();
}

// Index of the field a member name selects, or -1 for an unknown member.
// names are the keys, which differ from each other in more than case.
template <std::size_t N>
int selectField(std::string_view key, const std::string_view (&names)[N], const std::string_view (&lowered)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (key == names[i]) {
            return static_cast<int>(i);
        }
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (equalFold(key, lowered[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace kestrune::protocol::decoding
