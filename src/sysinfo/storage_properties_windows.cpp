#include "sysinfo/storage_properties_windows.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include <windows.h>
#include <winioctl.h>

#include "os/handles_windows.h"

namespace kestrune::sysinfo {
namespace {

using os::UniqueHandle;

base::Error systemError(const std::string& what, DWORD code) {
    return base::Error{what + ": error " + std::to_string(code)};
}

std::wstring drivePath(std::uint32_t number) { return L"\\\\.\\PhysicalDrive" + std::to_wstring(number); }

// "PhysicalDrive" and digits only, in any letter case; nullopt otherwise.
std::optional<std::uint32_t> driveNumberOf(std::wstring_view name) {
    constexpr std::wstring_view prefix = L"physicaldrive";
    // Asks for one to nine digits. Nine digits reach at most 999,999,999, so the sum below cannot
    // overflow 32 bits.
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 9) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // Folds only A to Z, independent of locale; the prefix is therefore written in lower case.
        const wchar_t c = name[i] >= L'A' && name[i] <= L'Z' ? static_cast<wchar_t>(name[i] - L'A' + L'a') : name[i];
        if (c != prefix[i]) {
            return std::nullopt;
        }
    }
    std::uint32_t number = 0;
    for (const wchar_t c : name.substr(prefix.size())) {
        if (c < L'0' || c > L'9') {
            return std::nullopt;
        }
        number = number * 10 + static_cast<std::uint32_t>(c - L'0');
    }
    return number;
}

// A handle with no access rights: enough for the queries below, and open to
// every account, where reading the disk needs an administrator.
base::Result<UniqueHandle> openDisk(std::uint32_t number) {
    // Sharing for read and write lets the open succeed while others, such as a mounted file
    // system, hold the disk open for those accesses.
    HANDLE handle = CreateFileW(drivePath(number).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return systemError("open PhysicalDrive" + std::to_string(number), GetLastError());
    }
    return UniqueHandle(handle);
}

// The property's bytes, as many as the disk gave.
base::Result<std::vector<std::uint8_t>> queryProperty(HANDLE disk, STORAGE_PROPERTY_ID property, const char* name,
                                                      std::size_t capacity) {
    // Zero-initialised so that the additional parameters, which these properties do not use, go
    // out as zeros.
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = property;
    query.QueryType = PropertyStandardQuery;
    // DWORD elements keep the buffer aligned for the descriptor's fields.
    std::vector<DWORD> buffer((capacity + sizeof(DWORD) - 1) / sizeof(DWORD));
    DWORD returned = 0;
    if (!DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, buffer.data(),
                         static_cast<DWORD>(buffer.size() * sizeof(DWORD)), &returned, nullptr)) {
        return systemError(name, GetLastError());
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
    // Only the returned bytes are copied. The rest of the buffer is zero fill, and callers judge
    // by the length whether a field was answered.
    return std::vector<std::uint8_t>(bytes, bytes + returned);
}

base::Result<StorageDescriptorFields> queryDescriptor(HANDLE disk) {
    // Enough for usual descriptors in one call; queryDescriptor asks a second time only when the
    // header demands more.
    constexpr std::size_t kFirstTry = 1024;
    auto bytes = queryProperty(disk, StorageDeviceProperty, "device descriptor", kFirstTry);
    if (!bytes) {
        return base::Error{bytes.error()};
    }
    // A descriptor with long texts says how much room it needs.
    if (bytes->size() >= sizeof(STORAGE_DESCRIPTOR_HEADER)) {
        STORAGE_DESCRIPTOR_HEADER header;
        std::memcpy(&header, bytes->data(), sizeof header);
        // The size comes from the device, so the second buffer is capped at 64 KiB. Outside this
        // range the first answer is kept: a descriptor claiming 100,000 bytes is parsed from what
        // was returned at first, and texts beyond that are empty.
        if (header.Size > kFirstTry && header.Size <= 64 * 1024) {
            bytes = queryProperty(disk, StorageDeviceProperty, "device descriptor", header.Size);
            if (!bytes) {
                return base::Error{bytes.error()};
            }
        }
    }
    return parseStorageDeviceDescriptor(bytes.value());
}

std::optional<bool> querySeekPenalty(HANDLE disk) {
    auto bytes =
        queryProperty(disk, StorageDeviceSeekPenaltyProperty, "seek penalty", sizeof(DEVICE_SEEK_PENALTY_DESCRIPTOR));
    if (!bytes || bytes->size() < sizeof(DEVICE_SEEK_PENALTY_DESCRIPTOR)) {
        return std::nullopt;
    }
    DEVICE_SEEK_PENALTY_DESCRIPTOR descriptor;
    std::memcpy(&descriptor, bytes->data(), sizeof descriptor);
    return descriptor.IncursSeekPenalty != FALSE;
}

// The disk's size from its geometry. IOCTL_DISK_GET_LENGTH_INFO carries the
// same number but is defined with FILE_READ_ACCESS, so a handle without
// rights is refused it (Wine answers error 5 as Windows does); the geometry
// is defined with FILE_ANY_ACCESS.
std::optional<std::int64_t> queryLength(HANDLE disk) {
    constexpr std::size_t kSizeAt = offsetof(DISK_GEOMETRY_EX, DiskSize);
    // Leaves room for the partition and detection data that follow the size; the LONGLONG elements
    // align the buffer for its 64-bit fields.
    std::vector<LONGLONG> buffer(256 / sizeof(LONGLONG));
    DWORD returned = 0;
    // The call may succeed with fewer bytes, so the answer must reach through the size: offset 24
    // plus 8 gives a minimum of 32.
    if (!DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size() * sizeof(LONGLONG)), &returned, nullptr) ||
        returned < kSizeAt + sizeof(LARGE_INTEGER)) {
        return std::nullopt;
    }
    LARGE_INTEGER size;
    std::memcpy(&size, reinterpret_cast<const char*>(buffer.data()) + kSizeAt, sizeof size);
    return size.QuadPart;
}

} // namespace

base::Result<std::vector<std::uint32_t>> physicalDriveNumbers() {
    // Every device name the system knows, each ending in a NUL, the list
    // ending in a second one.
    std::vector<wchar_t> names(16 * 1024);
    DWORD length = 0;
    // The needed length is not reported on failure, so the buffer grows fourfold from 16 Ki to 4
    // Mi characters, which makes five tries at most.
    for (;;) {
        length = QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size()));
        if (length != 0) {
            break;
        }
        // Read straight after the failed call, before another system call can replace it.
        const DWORD code = GetLastError();
        if (code != ERROR_INSUFFICIENT_BUFFER || names.size() >= 4 * 1024 * 1024) {
            return systemError("list device names", code);
        }
        names.resize(names.size() * 4);
    }
    std::vector<std::uint32_t> numbers;
    std::wstring_view rest(names.data(), std::min<std::size_t>(length, names.size()));
    while (!rest.empty()) {
        // A missing NUL makes find return npos, which min turns into the rest of the list.
        const std::size_t end = std::min(rest.find(L'\0'), rest.size());
        if (auto number = driveNumberOf(rest.substr(0, end))) {
            numbers.push_back(*number);
        }
        // Steps over the NUL as well, clamped because remove_prefix may not exceed the view. The
        // empty name before the list's closing NUL is rejected by driveNumberOf.
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    // unique drops only neighbouring duplicates, so the sort must come first. Equal numbers can
    // arise from different names, such as PhysicalDrive1 and PhysicalDrive01.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

base::Result<StorageDeviceFacts> readStorageDevice(std::uint32_t number) {
    auto disk = openDisk(number);
    if (!disk) {
        return base::Error{disk.error()};
    }
    auto descriptor = queryDescriptor(disk->get());
    // Without a descriptor there is neither a name nor a bus type to report, so the whole disk
    // fails here.
    if (!descriptor) {
        return base::Error{"PhysicalDrive" + std::to_string(number) + ": " + descriptor.error()};
    }
    StorageDeviceFacts facts;
    facts.number = number;
    facts.vendor = std::move(descriptor->vendor);
    facts.product = std::move(descriptor->product);
    facts.busType = descriptor->busType;
    facts.incursSeekPenalty = querySeekPenalty(disk->get());
    facts.length = queryLength(disk->get());
    return facts;
}

base::Result<std::vector<StorageDeviceFacts>> readStorageDevices() {
    auto numbers = physicalDriveNumbers();
    if (!numbers) {
        return base::Error{numbers.error()};
    }
    // An empty list gets its own error, keeping it apart from drives that are listed but do not
    // answer.
    if (numbers->empty()) {
        return base::Error{"no PhysicalDrive device listed"};
    }
    std::vector<StorageDeviceFacts> devices;
    std::string firstError;
    for (const std::uint32_t number : numbers.value()) {
        auto device = readStorageDevice(number);
        if (device) {
            devices.push_back(std::move(device.value()));
        } else if (firstError.empty()) {
            // Keeps the first failure only, for the message below; with drives 0 and 1 both
            // refused, the text names drive 0.
            firstError = device.error();
        }
    }
    if (devices.empty()) {
        return base::Error{"no disk answered (" + firstError + ")"};
    }
    return devices;
}

} // namespace kestrune::sysinfo
