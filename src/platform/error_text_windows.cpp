#include "platform/error_text_windows.h"

#include <memory>

#include "base/utf.h"

namespace kestrune::platform {

std::string windowsErrorText(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    const std::unique_ptr<void, decltype(&LocalFree)> owned(buffer, &LocalFree);
    if (length == 0) {
        return "Errno " + std::to_string(code);
    }
    std::string text = base::fromWide(std::wstring_view(buffer, length));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

} // namespace kestrune::platform
