#pragma once

// System libraries bound on first use and kept for the life of the process.
// They are loaded from the system directory only, never through the search
// path, so a DLL planted beside the agent or in the working directory is
// never picked up. Binding is safe when several threads ask first at once:
// each library and each entry point is resolved exactly once.

#include <mutex>

#include <windows.h>

namespace kestrune::os {

class SystemLibrary {
public:
    constexpr explicit SystemLibrary(const wchar_t* file) : file_(file) {}
    SystemLibrary(const SystemLibrary&) = delete;
    SystemLibrary& operator=(const SystemLibrary&) = delete;

    // Null when the library could not be loaded; the answer does not change.
    HMODULE handle();
    const wchar_t* file() const { return file_; }

private:
    const wchar_t* file_;
    std::once_flag once_;
    HMODULE module_ = nullptr;
};

class SystemProc {
public:
    constexpr SystemProc(SystemLibrary& library, const char* name) : library_(library), name_(name) {}
    SystemProc(const SystemProc&) = delete;
    SystemProc& operator=(const SystemProc&) = delete;

    // Null when the library or the entry point is missing.
    FARPROC address();
    template <class Fn>
    Fn as() {
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(address()));
    }
    const char* name() const { return name_; }

private:
    SystemLibrary& library_;
    const char* name_;
    std::once_flag once_;
    FARPROC address_ = nullptr;
};

} // namespace kestrune::os
