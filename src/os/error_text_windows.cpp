#include "os/error_text_windows.h"

#include <memory>

#include "base/utf.h"

namespace kestrune::os {

std::string windowsErrorText(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    const std::unique_ptr<void, decltype(&LocalFree)> owned(buffer, &LocalFree);
    std::string text =
        length > 0 && buffer != nullptr ? base::fromWide(std::wstring_view(buffer, length)) : std::string();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    // One wording for every code the system cannot describe, whichever part
    // of the agent met it.
    return text.empty() ? "error " + std::to_string(code) : text;
}

std::string windowsErrorCause(DWORD code) {
    std::string text = windowsErrorText(code);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

} // namespace kestrune::os
