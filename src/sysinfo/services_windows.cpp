#include "sysinfo/services_windows.h"

#include <exception>
#include <memory>
#include <type_traits>

#include "base/log.h"
#include "base/utf.h"
#include "os/handles_windows.h"
#include "sysinfo/collectors.h"
#include "sysinfo/service_tables.h"

namespace kestrune::sysinfo {
namespace {

using ServiceHandle = os::ScHandle;

static_assert(sizeof(ENUM_SERVICE_STATUS_PROCESSW) == kServiceEntrySize);

base::Error systemError(const char* what, DWORD code) {
    return base::Error{std::string("sysinfo: ") + what + ": error " + std::to_string(code)};
}

const char16_t* units(const wchar_t* p) { return reinterpret_cast<const char16_t*>(p); }

BOOL enumerateServices(SC_HANDLE manager, std::uint8_t* buffer, DWORD size, DWORD& bytesNeeded, DWORD& returned) {
    return EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buffer, size,
                                 &bytesNeeded, &returned, nullptr, nullptr);
}

ServiceListing listServicesUnguarded(const ServiceConfigReader& readConfig) {
    ServiceListing out;
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE));
    if (!manager) {
        out.error = systemError("open service manager", GetLastError());
        return out;
    }
    DWORD bytesNeeded = 0;
    DWORD returned = 0;
    if (!enumerateServices(manager.get(), nullptr, 0, bytesNeeded, returned)) {
        const DWORD code = GetLastError();
        if (code != ERROR_MORE_DATA) {
            out.error = systemError("enumerate services", code);
            return out;
        }
    }
    if (bytesNeeded == 0) {
        return out;
    }
    // One attempt at the announced size: a list that grew in between fails
    // this report, and the next report starts over.
    std::vector<std::uint8_t> buffer(bytesNeeded);
    const DWORD size = bytesNeeded;
    if (!enumerateServices(manager.get(), buffer.data(), size, bytesNeeded, returned)) {
        out.error = systemError("enumerate services", GetLastError());
        return out;
    }
    std::vector<protocol::SystemReportSvc> services;
    services.reserve(returned);
    walkServiceEntries(buffer.data(), buffer.size(), returned, [&](const ServiceEntry& entry) {
        ServiceConfig config = readConfig(manager.get(), entry.name);
        protocol::SystemReportSvc svc;
        svc.Name = entry.name;
        svc.DisplayName = entry.displayName;
        svc.Status = serviceStateToString(entry.currentState);
        svc.StartupType = std::move(config.startupType);
        svc.BinaryPath = std::move(config.binaryPath);
        svc.StartName = std::move(config.startName);
        services.push_back(std::move(svc));
    });
    out.services = std::move(services);
    return out;
}

} // namespace

ServiceConfig queryServiceConfig(SC_HANDLE hMgr, const std::string& serviceName) {
    if (serviceName.empty()) {
        return {};
    }
    ServiceHandle service(OpenServiceW(hMgr, base::toWide(serviceName).c_str(), SERVICE_QUERY_CONFIG));
    if (!service) {
        return {};
    }
    DWORD needed = 0;
    QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    if (needed == 0) {
        return {};
    }
    // QUERY_SERVICE_CONFIGW holds pointers, so the buffer is allocated with
    // their alignment.
    const std::size_t slots = (needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
    auto storage = std::make_unique<std::uint64_t[]>(slots);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(storage.get());
    if (!QueryServiceConfigW(service.get(), config, needed, &needed)) {
        return {};
    }
    return {serviceStartTypeToString(config->dwStartType), safeUTF16PtrToString(units(config->lpBinaryPathName)),
            safeUTF16PtrToString(units(config->lpServiceStartName))};
}

ServiceListing listServices(const ServiceConfigReader& readConfig) {
    // Whatever escapes the listing is contained here; every handle and buffer
    // of the listing is already released by the time the line is written.
    std::string fault;
    try {
        return listServicesUnguarded(readConfig);
    } catch (const std::exception& e) {
        fault = e.what();
    } catch (...) {
        fault = "unknown fault";
    }
    base::logLine("sysinfo: collectServices panic: " + fault);
    return {};
}

base::Result<std::vector<protocol::SystemReportSvc>> readServices() {
    ServiceListing listing = listServices();
    if (listing.error) {
        return *listing.error;
    }
    // The report writes an absent list as null, the same as a failed listing,
    // so "nothing to list" travels through the error side of the result.
    if (!listing.services) {
        return base::Error{"sysinfo: no services listed"};
    }
    return std::move(*listing.services);
}

} // namespace kestrune::sysinfo
