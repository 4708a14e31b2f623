#include "sysinfo/os_windows.h"

#include "os/env.h"
#include "sysinfo/collectors.h"
#include "sysinfo/install_date.h"
#include "sysinfo/json_scan.h"
#include "sysinfo/product_key.h"
#include "sysinfo/registry_windows.h"

namespace kestrune::sysinfo {
RegistryLocation currentVersionKey() { return {HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"}; }
RegistryLocation centralProcessorKey() {
    return {HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0"};
}
RegistryLocation systemInformationKey() {
    return {HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\SystemInformation"};
}

std::string getOSRoot() { return os::envString("SystemRoot", "C:\\Windows"); }

// The value is fetched as raw bytes; turning them into a date is left to formatInstallDate.
std::string getOSInstallDate(const RegistryLocation& key) {
    const auto value = getRegistryBinaryValue(key.root, key.path, "InstallDate");
    if (!value.ok()) {
        return {};
    }
    return formatInstallDate(value.value);
}

std::string getProductID(const RegistryLocation& key) {
    const auto value = getRegistryStringValue(key.root, key.path, "ProductId");
    return value.ok() ? std::string(trimSpace(value.value)) : std::string();
}

std::string getWindowsProductKey(const RegistryLocation& key) {
    const auto value = getRegistryBinaryValue(key.root, key.path, "DigitalProductId");
    return value.ok() ? decodeProductKey(value.value) : std::string();
}

std::string getWindowsProductName(const RegistryLocation& key) {
    const auto product = getRegistryStringValue(key.root, key.path, "ProductName");
    const auto display = getRegistryStringValue(key.root, key.path, "DisplayVersion");
    const std::string displayText = display.ok() ? display.value : std::string();
    if (product.ok()) {
        return displayText.empty() ? product.value : product.value + " " + displayText;
    }
    if (display.ok()) {
        return displayText;
    }
    return os::envString("OS", "");
}

protocol::SystemReportOS osFrom(const base::Result<host::HostSummary>& summary, const RegistryLocation& key) {
    protocol::SystemReportOS os;
    os.Arch = "amd64";
    if (summary) {
        os.Name = summary->osFamily;
        os.Version = summary->platformVersion;
    }
    os.Root = getOSRoot();
    os.InstallDate = getOSInstallDate(key);
    os.ProductID = getProductID(key);
    os.Key = getWindowsProductKey(key);
    if (os.Name.empty()) {
        os.Name = getWindowsProductName(key);
    }
    return os;
}

void collectOS(protocol::SystemReport& report) { report.OS = osFrom(host::hostSummary(), currentVersionKey()); }

std::string getCPUNameFromRegistry(const RegistryLocation& key) {
    const auto value = getRegistryStringValue(key.root, key.path, "ProcessorNameString");
    return value.ok() ? std::string(trimSpace(value.value)) : std::string();
}

// The two values are independent, so one that cannot be read leaves just its own field unset. Both
// are taken as stored, without the trimming the processor name gets.
protocol::SystemReportMotherboard motherboardFrom(const RegistryLocation& key) {
    protocol::SystemReportMotherboard board;
    if (auto maker = getRegistryStringValue(key.root, key.path, "SystemManufacturer"); maker.ok()) {
        board.Manufacturer = maker.value;
    }
    if (auto product = getRegistryStringValue(key.root, key.path, "SystemProductName"); product.ok()) {
        board.Model = product.value;
    }
    return board;
}

} // namespace kestrune::sysinfo
