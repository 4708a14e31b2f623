#include "sysinfo/service_tables.h"

#include <cstring>
#include <string_view>

#include "base/utf.h"

namespace kestrune::sysinfo {
namespace {

const char16_t* pointerAt(const std::uint8_t* entry, std::size_t offset) {
    // Copying the bytes avoids reading a pointer object through a byte buffer by a cast, which
    // would depend on alignment and aliasing.
    const char16_t* p = nullptr;
    static_assert(sizeof p == 8, "the entry layout is the x86-64 one");
    std::memcpy(&p, entry + offset, sizeof p);
    return p;
}

} // namespace

std::string serviceStateToString(std::uint32_t state) {
    switch (state) {
    case 1:
        return "stopped";
    case 2:
        return "start_pending";
    case 3:
        return "stop_pending";
    case 4:
        return "running";
    case 5:
        return "continue_pending";
    case 6:
        return "pause_pending";
    case 7:
        return "paused";
    default:
        return "unknown";
    }
}

std::string serviceStartTypeToString(std::uint32_t startType) {
    switch (startType) {
    case 0:
        return "boot";
    case 1:
        return "system";
    case 2:
        return "automatic";
    case 3:
        return "manual";
    case 4:
        return "disabled";
    default:
        return "unknown";
    }
}

std::string safeUTF16PtrToString(const char16_t* p) {
    if (p == nullptr) {
        return {};
    }
    return base::utf16ToUtf8(std::u16string_view(p));
}

void walkServiceEntries(const std::uint8_t* buffer, std::size_t size, std::uint32_t count,
                        const std::function<void(const ServiceEntry&)>& visit) {
    for (std::size_t i = 0; i < count; ++i) {
        // The entry's end is tested, not its start: with 120 bytes and a count of 3, entries end
        // at 56, 112 and 168, so two are visited.
        if ((i + 1) * kServiceEntrySize > size) {
            return;
        }
        const std::uint8_t* entry = buffer + i * kServiceEntrySize;
        ServiceEntry out;
        // The size check covers the entry alone, so the texts its pointers lead to must be
        // zero-terminated and stay alive during the walk.
        out.name = safeUTF16PtrToString(pointerAt(entry, 0));
        out.displayName = safeUTF16PtrToString(pointerAt(entry, 8));
        std::memcpy(&out.currentState, entry + 20, sizeof out.currentState);
        visit(out);
    }
}

} // namespace kestrune::sysinfo
