#include "os/thread_name.h"

#include <windows.h>

#include <string>

namespace kestrune::os {

void nameThisThread(const char* name) noexcept {
    // SetThreadDescription came with Windows 10 1607; looked up, so older
    // systems start the agent all the same.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto setDescription = [] {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        return kernel != nullptr ? reinterpret_cast<SetDescription>(
                                       reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
                                 : nullptr;
    }();
    if (setDescription == nullptr) {
        return;
    }
    try {
        // The agent's thread names are ASCII.
        std::wstring wide;
        for (const char* c = name; *c != '\0'; ++c) {
            wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
        }
        setDescription(GetCurrentThread(), wide.c_str());
    } catch (...) {
        // No memory for a name: the thread runs unnamed.
    }
}

} // namespace kestrune::os
