#pragma once

// The records exchanged with the backend. Field names follow the wire
// documentation; members are listed in the order they are written.
//
// Optional references are std::optional. Lists that distinguish null from
// empty are std::optional<std::vector<...>>; lists that are omitted whenever
// empty are plain vectors. Free-form maps (assignment settings, result
// details) are JSON objects; a null json means no map.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "version_number.h"

namespace kestrune::protocol {

using Json = nlohmann::json;

// "http", "tcp", "icmp", "icmp_group", "snmp"; "group" and unknown kinds are
// answered without a check.
using CheckTargetType = std::string;
// "ok", "degraded" or "down".
using CheckStatus = std::string;

// The hello's version and protocolVer fields carry the agent's own version,
// the one project() in CMakeLists.txt sets.
inline constexpr const char* kProtocolVersion = kAgentVersion;

// Message types, as they stand on the wire.
inline constexpr const char* kTypeHello = "hello";
inline constexpr const char* kTypeHeartbeat = "heartbeat";
inline constexpr const char* kTypeResults = "results";
inline constexpr const char* kTypeNetworkScan = "network_scan";
inline constexpr const char* kTypeSystemInfoReport = "system_info_report";
inline constexpr const char* kTypeConfig = "config";
inline constexpr const char* kTypeConfigPatch = "config_patch";
inline constexpr const char* kTypeSystemInfoRequest = "system_info_request";

inline constexpr const char* kStatusOK = "ok";
inline constexpr const char* kStatusDegraded = "degraded";
inline constexpr const char* kStatusDown = "down";

struct AgentAssignmentConfig {
    std::string AssignmentID;
    std::string TargetID;
    std::int64_t IntervalSec = 0;
    CheckTargetType TargetType;
    Json Config; // object, or null when absent
};

struct CheckResultPayload {
    std::string TargetID;
    std::string AssignmentID;
    std::string Ts;
    CheckStatus Status;
    std::int64_t LatencyMs = 0; // omitted when 0
    std::string Error;          // omitted when empty
    Json Detail;                // omitted when null or empty
};

struct NetworkScanEntry {
    std::string IP;
    std::optional<std::string> Hostname;   // null when no name was found
    std::optional<std::int64_t> LatencyMs; // null when the host did not answer
    std::optional<std::string> ArpState;   // omitted when null
    std::optional<bool> ArpStale;          // omitted when null
};

struct AgentHelloDisk {
    std::string Path;
    std::int64_t TotalMiB = 0;
    std::int64_t FreeMiB = 0;
};

struct AgentHelloRuntime {
    std::string Platform;
    std::string Arch;
    std::string Release;
    std::int64_t MemTotalMiB = 0;
    std::optional<AgentHelloDisk> Disk; // null when unknown
};

struct SystemReportOS {
    std::string Name;
    std::string Version;
    std::string Arch;
    std::string InstallDate; // omit when empty
    std::string Root;        // omit when empty
    std::string ProductID;   // omit when empty
    std::string Key;         // omit when empty
};

struct SystemReportCPU {
    std::string Model;
    std::int64_t Cores = 0;
    std::int64_t Threads = 0;
};

struct SystemReportRAMModule { // every field omit when empty
    std::string Manufacturer;
    std::string Model;
    std::int64_t CapacityMib = 0;
    std::int64_t SpeedMHz = 0;
    std::string Type;
    std::string Slot;
};

struct SystemReportRAM {
    std::int64_t TotalMib = 0;
    std::int64_t AvailableMib = 0;              // omit when empty
    std::vector<SystemReportRAMModule> Modules; // omit when empty
};

struct SystemReportMotherboard { // every field omit when empty
    std::string Manufacturer;
    std::string Model;
};

struct SystemReportGPU {
    std::string Name;
    std::int64_t VRAMMib = 0; // omit when empty
};

struct SystemReportDisk {
    std::string Path;
    std::string FS;
    std::int64_t Total = 0;
    std::int64_t Free = 0;
};

struct SystemReportPhysicalDisk { // every field omit when empty
    std::string Name;
    std::string Model;
    std::int64_t Size = 0;
    std::string MediaType;
    std::string Interface;
    std::string Serial;
};

struct SystemReportNetAddr {
    std::string IP;
    std::string Mask;
};

struct SystemReportAdapter {
    std::string Name;
    std::string InterfaceDescription; // omit when empty
    std::string ConnectionName;
    std::string Iface;
    std::uint64_t Speed = 0;
    std::string MAC;
    bool DHCPEnabled = false;
    std::optional<std::vector<std::string>> Gateway;
    std::optional<std::vector<SystemReportNetAddr>> Address;
    bool Physical = false;
    std::optional<std::vector<std::string>> DNS;
};

struct SystemReportApp {
    std::string Name;
    std::string Version;
    std::string Publisher;
    std::string InstallDate;
    std::string InstallLocation; // omit when empty
};

struct SystemReportSvc {
    std::string Name;
    std::string DisplayName;
    std::string Status;
    std::string StartupType;
    std::string BinaryPath; // omit when empty
    std::string StartName;  // omit when empty
};

struct SystemReport {
    std::string ProtocolVer;
    std::string ComputerName;
    std::string Domain;    // omit when empty
    std::string Workgroup; // omit when empty
    std::string UserName;  // omit when empty
    std::uint64_t Uptime = 0;
    std::string ExternalIP;              // omit when empty
    std::vector<std::string> LocalIPv4s; // omit when empty
    SystemReportOS OS;
    SystemReportCPU CPU;
    SystemReportRAM RAM;
    SystemReportMotherboard Motherboard;
    std::vector<SystemReportGPU> Graphics;               // omit when empty
    std::vector<std::string> SoundCards;                 // omit when empty
    std::optional<std::vector<SystemReportDisk>> Disks;  // null or a list
    std::vector<SystemReportPhysicalDisk> PhysicalDisks; // omit when empty
    std::optional<std::vector<SystemReportAdapter>> Adapters;
    std::optional<std::vector<SystemReportApp>> Applications;
    std::optional<std::vector<SystemReportSvc>> Services;
};

struct AgentToServerMessage {
    std::string Type;
    std::string Version;
    std::string Hostname;
    std::string IPv4;
    std::optional<AgentHelloRuntime> Runtime;
    std::string Ts;
    std::vector<CheckResultPayload> Results;
    std::string At;
    std::vector<NetworkScanEntry> Entries;
    std::optional<protocol::SystemReport> SystemReport;
};

struct ServerToAgentMessage {
    std::string Type;
    std::optional<std::vector<AgentAssignmentConfig>> Assignments; // null when absent
    std::string RequestID;
};

AgentToServerMessage HelloMessage(std::string version, std::string hostname, std::string ipv4,
                                  std::optional<AgentHelloRuntime> runtime,
                                  std::optional<protocol::SystemReport> report);
AgentToServerMessage ResultsMessage(std::vector<CheckResultPayload> results);
AgentToServerMessage NetworkScanMessage(std::string at, std::vector<NetworkScanEntry> entries);
AgentToServerMessage HeartbeatMessage(std::string ts);
AgentToServerMessage SystemInfoReportMessage(SystemReport report);

} // namespace kestrune::protocol
