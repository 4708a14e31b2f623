// The whole inventory, collected over and over in one process, to show that
// no collector leaks: handles (file descriptors on Linux), memory and threads
// are sampled before the first report, after it (once lazily bound libraries
// and allocator pools have settled) and after the last, and printed with the
// time the reports took.
//
//   kestrune_inventory_soak [--count 1000] [--every 100]
//
// Runs the real collectors, so on Linux run it inside a network namespace
// (scripts/in-netns) like the rest of the agent.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// Included after windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <fstream>
#include <unistd.h>
#endif

#include "sysinfo/collector.h"

namespace {

struct Sample {
    std::uint64_t handles = 0;    // open handles (Windows) or file descriptors (Linux)
    std::uint64_t memoryKiB = 0;  // working set (Windows) or resident set (Linux)
    std::uint64_t privateKiB = 0; // committed private memory (Windows) or data segment (Linux)
    std::uint64_t threads = 0;
};

#ifdef _WIN32
// The system-wide handle list, counted for this process. Wine answers
// GetProcessHandleCount with 0 but keeps this list in its server.
std::uint64_t handlesFromSystemList() {
    struct Entry { // SYSTEM_HANDLE_TABLE_ENTRY_INFO
        ULONG ownerPid;
        BYTE objectType;
        BYTE flags;
        USHORT handle;
        PVOID object;
        ACCESS_MASK access;
    };
    using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) {
        return 0;
    }
    std::vector<std::uint8_t> buffer(1 << 20);
    ULONG needed = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const LONG status =
            query(16 /* SystemHandleInformation */, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == 0) {
            ULONG count = 0;
            std::memcpy(&count, buffer.data(), sizeof count);
            const auto* entries = reinterpret_cast<const Entry*>(buffer.data() + sizeof(void*));
            std::uint64_t own = 0;
            for (ULONG i = 0; i < count; ++i) {
                own += entries[i].ownerPid == GetCurrentProcessId() ? 1 : 0;
            }
            return own;
        }
        buffer.resize(buffer.size() * 2);
    }
    return 0;
}

// Committed private pages of the address space: what the heap and the
// thread stacks hold, whether or not they are resident.
std::uint64_t privateCommittedBytes() {
    std::uint64_t total = 0;
    MEMORY_BASIC_INFORMATION info{};
    for (const char* at = nullptr; VirtualQuery(at, &info, sizeof info) == sizeof info;
         at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) {
            total += info.RegionSize;
        }
    }
    return total;
}

Sample sampleProcess() {
    Sample s;
    DWORD handles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &handles) && handles != 0) {
        s.handles = handles;
    } else {
        s.handles = handlesFromSystemList();
    }
    PROCESS_MEMORY_COUNTERS counters{};
    if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        s.memoryKiB = counters.WorkingSetSize / 1024;
    }
    s.privateKiB = privateCommittedBytes() / 1024;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        THREADENTRY32 entry{};
        entry.dwSize = sizeof entry;
        const DWORD self = GetCurrentProcessId();
        for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID == self) {
                ++s.threads;
            }
        }
        CloseHandle(snapshot);
    }
    return s;
}
#else
std::uint64_t statusField(const std::string& status, const char* name) {
    const auto at = status.find(name);
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + std::strlen(name), nullptr, 10);
}

Sample sampleProcess() {
    Sample s;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ++s.handles;
            }
        }
        closedir(dir);
        --s.handles; // the directory stream itself
    }
    std::ifstream file("/proc/self/status");
    const std::string status((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    s.memoryKiB = statusField(status, "VmRSS:");
    s.privateKiB = statusField(status, "VmData:");
    s.threads = statusField(status, "Threads:");
    return s;
}
#endif

void print(const char* label, int reports, const Sample& s, double seconds) {
    std::printf("{\"at\":\"%s\",\"reports\":%d,\"handles\":%llu,\"memory_kib\":%llu,\"private_kib\":%llu,"
                "\"threads\":%llu,\"seconds\":%.3f}\n",
                label, reports, static_cast<unsigned long long>(s.handles),
                static_cast<unsigned long long>(s.memoryKiB), static_cast<unsigned long long>(s.privateKiB),
                static_cast<unsigned long long>(s.threads), seconds);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    int count = 1000;
    int every = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--count") == 0) {
            count = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--every") == 0) {
            every = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: %s [--count N] [--every M]\n", argv[0]);
            return 2;
        }
    }
    if (count < 1 || every < 1) {
        std::fprintf(stderr, "--count and --every must be positive\n");
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };

    print("before", 0, sampleProcess(), 0);
    auto started = Clock::now();
    auto report = kestrune::sysinfo::CollectSystemReport();
    const double first = seconds(Clock::now() - started);
    const Sample settled = sampleProcess();
    print("first", 1, settled, first);
    std::printf("{\"first_report\":{\"adapters\":%zu,\"applications\":%zu,\"services\":%zu,\"graphics\":%zu,"
                "\"sound_cards\":%zu}}\n",
                report.Adapters ? report.Adapters->size() : 0, report.Applications ? report.Applications->size() : 0,
                report.Services ? report.Services->size() : 0, report.Graphics.size(), report.SoundCards.size());

    started = Clock::now();
    for (int i = 2; i <= count; ++i) {
        report = kestrune::sysinfo::CollectSystemReport();
        if (i % every == 0 || i == count) {
            print(i == count ? "end" : "progress", i, sampleProcess(), seconds(Clock::now() - started));
        }
    }
    const double rest = seconds(Clock::now() - started);
    const Sample end = sampleProcess();
    std::printf("{\"growth_after_first\":{\"handles\":%lld,\"memory_kib\":%lld,\"private_kib\":%lld,\"threads\":%lld},"
                "\"mean_report_seconds\":%.4f}\n",
                static_cast<long long>(end.handles) - static_cast<long long>(settled.handles),
                static_cast<long long>(end.memoryKiB) - static_cast<long long>(settled.memoryKiB),
                static_cast<long long>(end.privateKiB) - static_cast<long long>(settled.privateKiB),
                static_cast<long long>(end.threads) - static_cast<long long>(settled.threads),
                count > 1 ? rest / (count - 1) : first);
    return 0;
}
