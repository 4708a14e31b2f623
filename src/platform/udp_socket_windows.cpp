/*
 * Supplies the Windows wording of lookup failures by asking the system for the message of an error
 * code.
 */
#include "platform/udp_socket_os.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

namespace kestrune::platform::udpos {

std::string socketErrorText(int code) {
    char* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer, so it must be released with LocalFree once copied.
    const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                              FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0,
                                          nullptr);
    std::string message = length > 0 && text != nullptr ? std::string(text, length) : std::string();
    ::LocalFree(text);
    // System messages end in a line break, which would split the error text they are put into.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(code) : message;
}

std::string lookupErrorText(int code, int) { return socketErrorText(code); }

} // namespace kestrune::platform::udpos
