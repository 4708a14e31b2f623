#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::base {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// Decodes one UTF-8 sequence at `pos`. On success returns the code point and
// advances `pos` past it; on invalid input (bad lead or continuation byte,
// overlong form, surrogate, beyond U+10FFFF, truncated) returns
// kReplacementChar and advances `pos` by exactly one byte.
char32_t decodeUtf8At(std::string_view text, std::size_t& pos);

void appendUtf8(std::string& out, char32_t codePoint);

// Every invalid byte becomes U+FFFD; valid text is returned unchanged.
std::string sanitizeUtf8(std::string_view text);

// Conversions for the Windows API boundary. Invalid input becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

#ifdef _WIN32
inline std::wstring toWide(std::string_view text) {
    std::u16string wide = utf8ToUtf16(text);
    return std::wstring(wide.begin(), wide.end());
}
inline std::string fromWide(std::wstring_view text) {
    return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}
#endif

} // namespace kestrune::base
