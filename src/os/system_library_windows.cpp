#include "os/system_library_windows.h"

#include <string>

namespace kestrune::os {
namespace {

HMODULE loadFromSystemDirectory(const wchar_t* file) {
    if (HMODULE module = LoadLibraryExW(file, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        return module;
    }
    // Systems without the restricted-search flag reject it as an invalid
    // parameter; the full path to the system directory does the same job.
    if (GetLastError() != ERROR_INVALID_PARAMETER) {
        return nullptr;
    }
    wchar_t directory[MAX_PATH];
    const UINT length = GetSystemDirectoryW(directory, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return nullptr;
    }
    std::wstring path(directory, length);
    path += L'\\';
    path += file;
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

} // namespace

HMODULE SystemLibrary::handle() {
    std::call_once(once_, [this] { module_ = loadFromSystemDirectory(file_); });
    return module_;
}

FARPROC SystemProc::address() {
    std::call_once(once_, [this] {
        if (HMODULE module = library_.handle()) {
            address_ = GetProcAddress(module, name_);
        }
    });
    return address_;
}

} // namespace kestrune::os
