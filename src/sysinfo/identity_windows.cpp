#include "sysinfo/identity_windows.h"

#include <lmcons.h>
#include <lmjoin.h>

#include "base/utf.h"
#include "sysinfo/collectors.h"
#include "sysinfo/libraries_windows.h"

namespace kestrune::sysinfo {

os::SystemLibrary libkernel32(L"kernel32.dll");
os::SystemLibrary libnetapi32(L"netapi32.dll");
os::SystemLibrary libwtsapi32(L"wtsapi32.dll");

os::SystemProc procGetComputerNameExW(libkernel32, "GetComputerNameExW");
os::SystemProc procNetGetJoinInformation(libnetapi32, "NetGetJoinInformation");
os::SystemProc procNetApiBufferFree(libnetapi32, "NetApiBufferFree");
os::SystemProc procWTSEnumerateSessionsW(libwtsapi32, "WTSEnumerateSessionsW");
os::SystemProc procWTSQuerySessionInformationW(libwtsapi32, "WTSQuerySessionInformationW");
os::SystemProc procWTSFreeMemory(libwtsapi32, "WTSFreeMemory");

namespace {

// A 4-byte id, 4 bytes of padding, an 8-byte name pointer, a 4-byte state and 4 bytes of tail
// padding make 24.
static_assert(sizeof(WTS_SESSION_INFOW) == 24, "session records are 24 bytes on x86-64");

using GetComputerNameExWFn = BOOL(WINAPI*)(int, LPWSTR, LPDWORD);
using NetGetJoinInformationFn = DWORD(WINAPI*)(LPCWSTR, LPWSTR*, NETSETUP_JOIN_STATUS*);
using NetApiBufferFreeFn = DWORD(WINAPI*)(LPVOID);
using WTSEnumerateSessionsWFn = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, WTS_SESSION_INFOW**, DWORD*);
using WTSQuerySessionInformationWFn = BOOL(WINAPI*)(HANDLE, DWORD, int, LPWSTR*, DWORD*);
using WTSFreeMemoryFn = void(WINAPI*)(PVOID);

struct NetApiBufferDeleter {
    void operator()(void* ptr) const {
        if (auto free = procNetApiBufferFree.as<NetApiBufferFreeFn>()) {
            free(ptr);
        }
    }
};

constexpr int kComputerNamePhysicalDnsHostname = 5;

// GetComputerNameExW through the bound entry point; nullopt when the call
// fails. `capacity` is the size the call is told.
std::optional<std::wstring> computerNameEx(int format, DWORD capacity) {
    auto getName = procGetComputerNameExW.as<GetComputerNameExWFn>();
    if (getName == nullptr) {
        return std::nullopt;
    }
    std::wstring buffer(capacity, L'\0');
    // In and out: the call reads the buffer's capacity from `size` and, on success, stores the
    // length without the terminator.
    DWORD size = capacity;
    if (!getName(format, buffer.data(), &size)) {
        return std::nullopt;
    }
    // The length is clamped so the string never grows past what was allocated, then cut at the
    // first NUL, so no padding reaches the caller.
    buffer.resize(size < capacity ? size : capacity);
    return buffer.substr(0, buffer.find(L'\0'));
}

// Asks twice, first for the size and then for the text. An unset variable and an empty one both
// come back as an empty string, which `userNameFrom` treats alike.
std::string environmentVariable(std::string_view name) {
    const std::wstring wideName = base::toWide(name);
    const DWORD needed = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (needed == 0) {
        return {};
    }
    std::wstring value(needed, L'\0');
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), needed);
    // The first call counts the terminator and the second does not: "abc" needs 4 and yields 3. A
    // length of `needed` or more means the variable grew between the calls, and the buffer then
    // holds no usable value.
    if (length == 0 || length >= needed) {
        return {};
    }
    value.resize(length);
    return base::fromWide(value);
}

std::optional<JoinInformation> joinInformation() {
    auto getJoin = procNetGetJoinInformation.as<NetGetJoinInformationFn>();
    // Without the matching free the name buffer would leak on every report.
    if (getJoin == nullptr || procNetApiBufferFree.address() == nullptr) {
        return std::nullopt;
    }
    LPWSTR rawName = nullptr;
    NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
    const DWORD rc = getJoin(L"", &rawName, &status);
    // Ownership is taken before the result code is looked at, so the early return below releases
    // the buffer as well.
    std::unique_ptr<wchar_t, NetApiBufferDeleter> name(rawName);
    if (rc != 0 || name == nullptr) {
        return std::nullopt;
    }
    return JoinInformation{base::fromWide(name.get()), static_cast<int>(status)};
}

} // namespace

// On success the caller owns `sessionInfoPtr` and must release it through `_WTSFreeMemory`, as
// `WtsMemory` does. Check `error` before using the array.
SessionList _WTSEnumerateSessions(HANDLE hServer, DWORD reserved, DWORD version) {
    SessionList out;
    auto enumerate = procWTSEnumerateSessionsW.as<WTSEnumerateSessionsWFn>();
    if (enumerate == nullptr) {
        out.error = ERROR_PROC_NOT_FOUND;
        return out;
    }
    if (!enumerate(hServer, reserved, version, &out.sessionInfoPtr, &out.count)) {
        // Read the error first, since a later system call may overwrite it. Clearing the pointer
        // and count then leaves nothing for a caller to walk or free.
        out.error = GetLastError();
        out.sessionInfoPtr = nullptr;
        out.count = 0;
    }
    return out;
}

DWORD _WTSQuerySessionInformation(HANDLE hServer, DWORD sessionID, int infoClass, LPWSTR* ppBuffer,
                                  DWORD* pBytesReturned) {
    auto query = procWTSQuerySessionInformationW.as<WTSQuerySessionInformationWFn>();
    if (query == nullptr) {
        return ERROR_PROC_NOT_FOUND;
    }
    if (!query(hServer, sessionID, infoClass, ppBuffer, pBytesReturned)) {
        return GetLastError();
    }
    return ERROR_SUCCESS;
}

void _WTSFreeMemory(void* ptr) {
    if (ptr == nullptr) {
        return;
    }
    if (auto free = procWTSFreeMemory.as<WTSFreeMemoryFn>()) {
        free(ptr);
    }
}

// Pointer arithmetic steps by whole records, so index 2 lies 48 bytes in. There is no bounds
// check: `index` must be below the count that came with the array.
const WTS_SESSION_INFOW* getSessionInfoPtr(const WTS_SESSION_INFOW* base, DWORD index) { return base + index; }

DomainInfo getDomainInfo() {
    constexpr DWORD kDnsDomainUnits = 256;
    return domainInfoFrom(joinInformation(), []() -> std::optional<std::string> {
        auto domain = computerNameEx(ComputerNameDnsDomainFormat, kDnsDomainUnits);
        if (!domain) {
            return std::nullopt;
        }
        return base::fromWide(*domain);
    }());
}

std::string getInteractiveUser() {
    // A null handle means the local server; reserved must be 0 and version must be 1.
    SessionList list = _WTSEnumerateSessions(nullptr, 0, 1);
    if (list.error != ERROR_SUCCESS) {
        return {};
    }
    WtsMemory<WTS_SESSION_INFOW> sessions(list.sessionInfoPtr);
    std::vector<SessionEntry> entries;
    entries.reserve(list.count);
    for (DWORD i = 0; i < list.count; ++i) {
        const WTS_SESSION_INFOW* entry = getSessionInfoPtr(sessions.get(), i);
        // Id and state are copied as plain numbers so the choice needs no Windows types. States 0
        // and 1, active and connected, are the ones `interactiveUserFrom` accepts.
        entries.push_back({entry->SessionId, static_cast<unsigned long>(entry->State)});
    }
    return interactiveUserFrom(entries, [](unsigned long sessionId) -> std::optional<std::string> {
        LPWSTR raw = nullptr;
        DWORD bytes = 0;
        if (_WTSQuerySessionInformation(nullptr, sessionId, _WTSUserName, &raw, &bytes) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        WtsMemory<wchar_t> name(raw);
        // A failed query and an empty name both make `interactiveUserFrom` move on to the next
        // session.
        return name != nullptr ? base::fromWide(name.get()) : std::string();
    });
}

// The session lookup is passed as a function, so sessions are enumerated just when USERNAME ends
// in "$".
std::string getUserName() { return userNameFrom(environmentVariable, getInteractiveUser); }

std::string getComputerName() {
    auto name = computerNameEx(kComputerNamePhysicalDnsHostname, 256);
    // Empty on failure, which `collectComputer` reports as "unknown".
    return name ? base::fromWide(*name) : std::string();
}

} // namespace kestrune::sysinfo
