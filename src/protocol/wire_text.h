#pragma once

// Internal to the protocol package: text rules shared by the wire encoder
// and decoder.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::protocol {

// Length of the valid UTF-8 sequence at the start of text (not empty), or 0
// when its first byte does not start one. As Go's utf8.DecodeRune: overlong
// forms, surrogates and values past U+10FFFF are invalid, and an invalid
// sequence is reported one byte at a time.
std::size_t validUtf8Length(std::string_view text);

// A frame made readable by nlohmann exactly as Go's decoder reads it.
struct PreparedFrame {
    std::string text; // the repaired frame; only set when changed
    bool changed = false;
    // Number tokens (counted from 0 in document order) too large for a 64-bit
    // float: each was replaced by 0. Go refuses them only where a value is
    // stored, nlohmann anywhere.
    std::vector<std::size_t> overflowing;
};

// Inside strings, each invalid UTF-8 byte becomes U+FFFD and each unpaired
// surrogate escape "\ufffd"; outside, overflowing numbers become 0 (listed).
// Nothing else changes, so text that is not JSON stays not JSON.
PreparedFrame prepareFrame(std::string_view frame);

} // namespace kestrune::protocol
