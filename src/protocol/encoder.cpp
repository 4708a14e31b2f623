// The canonical wire encoder. Written by
// hand because the backend compares bytes with what Go's encoding/json would
// produce: member order, omit-when-empty, HTML-safe escaping, shortest
// round-trip floats with Go's exponent form, byte-ordered map keys.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/codec.h"
#include "protocol/json_writer.h"

namespace kestrune::protocol {
namespace {

using canonical::ObjectWriter;
using canonical::Writer;

// write is called with the Writer and one item and must write exactly one value. An empty list
// gives [].
template <class T, class Write>
void writeList(Writer& w, const std::vector<T>& items, Write write) {
    w.raw('[');
    bool first = true;
    for (const T& item : items) {
        if (!first) {
            w.raw(',');
        }
        first = false;
        write(w, item);
    }
    w.raw(']');
}

// Keeps a missing list (null) apart from a list that is present but empty ([]).
template <class T, class Write>
void writeNullableList(Writer& w, const std::optional<std::vector<T>>& items, Write write) {
    if (!items) {
        w.raw("null");
        return;
    }
    writeList(w, *items, write);
}

// Gives plain strings the same call shape as the record writers, so that writeList can take
// either.
void writeString(Writer& w, const std::string& value) { w.string(value); }

// A null and an object without members both count as empty; an empty array does not, and would be
// written as [].
bool emptyMap(const Json& map) { return map.is_null() || (map.is_object() && map.empty()); }

void writeResult(Writer& w, const CheckResultPayload& result) {
    ObjectWriter o(w);
    o.string("targetId", result.TargetID);
    o.string("assignmentId", result.AssignmentID);
    o.string("ts", result.Ts);
    o.string("status", result.Status);
    o.integerOmitEmpty("latencyMs", result.LatencyMs);
    o.stringOmitEmpty("error", result.Error);
    // Detail is the only free-form value in a message, and so the only one whose content can make
    // the encoding fail.
    if (!emptyMap(result.Detail)) {
        o.key("detail").json(result.Detail);
    }
}

void writeScanEntry(Writer& w, const NetworkScanEntry& entry) {
    ObjectWriter o(w);
    o.string("ip", entry.IP);
    // An unset hostname or latency keeps its key with null, while the two ARP members below
    // disappear when unset.
    if (entry.Hostname) {
        o.string("hostname", *entry.Hostname);
    } else {
        o.key("hostname").raw("null");
    }
    if (entry.LatencyMs) {
        o.integer("latencyMs", *entry.LatencyMs);
    } else {
        o.key("latencyMs").raw("null");
    }
    // A reference is empty only when null: a reference to "" or false is written.
    if (entry.ArpState) {
        o.string("arpState", *entry.ArpState);
    }
    if (entry.ArpStale) {
        o.boolean("arpStale", *entry.ArpStale);
    }
}

void writeRuntime(Writer& w, const AgentHelloRuntime& runtime) {
    ObjectWriter o(w);
    o.string("platform", runtime.Platform);
    o.string("arch", runtime.Arch);
    o.string("release", runtime.Release);
    o.integer("memTotalMib", runtime.MemTotalMiB);
    // The key is written before the test because both outcomes need a value after it. disk is the
    // same Writer as w.
    Writer& disk = o.key("disk");
    if (!runtime.Disk) {
        disk.raw("null");
        return;
    }
    // d is declared after o and so destroyed first, which closes the inner brace before the outer
    // one.
    ObjectWriter d(disk);
    d.string("path", runtime.Disk->Path);
    d.integer("totalMib", runtime.Disk->TotalMiB);
    d.integer("freeMib", runtime.Disk->FreeMiB);
}

void writeOS(Writer& w, const SystemReportOS& os) {
    ObjectWriter o(w);
    o.string("name", os.Name);
    o.string("version", os.Version);
    o.string("arch", os.Arch);
    o.stringOmitEmpty("installDate", os.InstallDate);
    o.stringOmitEmpty("root", os.Root);
    o.stringOmitEmpty("productId", os.ProductID);
    o.stringOmitEmpty("key", os.Key);
}

void writeCPU(Writer& w, const SystemReportCPU& cpu) {
    ObjectWriter o(w);
    o.string("model", cpu.Model);
    o.integer("cores", cpu.Cores);
    o.integer("threads", cpu.Threads);
}

// A module with nothing filled in still gives {}, so the array keeps one element per module.
void writeRAMModule(Writer& w, const SystemReportRAMModule& module) {
    ObjectWriter o(w);
    o.stringOmitEmpty("manufacturer", module.Manufacturer);
    o.stringOmitEmpty("model", module.Model);
    o.integerOmitEmpty("capacityMib", module.CapacityMib);
    o.integerOmitEmpty("speedMHz", module.SpeedMHz);
    o.stringOmitEmpty("type", module.Type);
    o.stringOmitEmpty("slot", module.Slot);
}

void writeRAM(Writer& w, const SystemReportRAM& ram) {
    ObjectWriter o(w);
    o.integer("totalMib", ram.TotalMib);
    o.integerOmitEmpty("availableMib", ram.AvailableMib);
    // The test must come before key(), which writes the name immediately and would leave it
    // without a value.
    if (!ram.Modules.empty()) {
        writeList(o.key("modules"), ram.Modules, writeRAMModule);
    }
}

void writeMotherboard(Writer& w, const SystemReportMotherboard& board) {
    ObjectWriter o(w);
    o.stringOmitEmpty("manufacturer", board.Manufacturer);
    o.stringOmitEmpty("model", board.Model);
}

void writeGPU(Writer& w, const SystemReportGPU& gpu) {
    ObjectWriter o(w);
    o.string("name", gpu.Name);
    o.integerOmitEmpty("vramMib", gpu.VRAMMib);
}

void writeDisk(Writer& w, const SystemReportDisk& disk) {
    ObjectWriter o(w);
    o.string("path", disk.Path);
    o.string("fs", disk.FS);
    // Zeros are written here, so a full disk shows free as 0; writePhysicalDisk instead drops a
    // size of 0.
    o.integer("total", disk.Total);
    o.integer("free", disk.Free);
}

void writePhysicalDisk(Writer& w, const SystemReportPhysicalDisk& disk) {
    ObjectWriter o(w);
    o.stringOmitEmpty("name", disk.Name);
    o.stringOmitEmpty("model", disk.Model);
    o.integerOmitEmpty("size", disk.Size);
    o.stringOmitEmpty("mediaType", disk.MediaType);
    o.stringOmitEmpty("interface", disk.Interface);
    o.stringOmitEmpty("serial", disk.Serial);
}

void writeNetAddr(Writer& w, const SystemReportNetAddr& address) {
    ObjectWriter o(w);
    o.string("ip", address.IP);
    o.string("mask", address.Mask);
}

void writeAdapter(Writer& w, const SystemReportAdapter& adapter) {
    ObjectWriter o(w);
    o.string("name", adapter.Name);
    o.stringOmitEmpty("interfaceDescription", adapter.InterfaceDescription);
    o.string("connectionName", adapter.ConnectionName);
    o.string("iface", adapter.Iface);
    // The unsigned path keeps values above 9223372036854775807 from turning negative.
    o.unsignedInteger("speed", adapter.Speed);
    o.string("mac", adapter.MAC);
    o.boolean("dhcpEnabled", adapter.DHCPEnabled);
    writeNullableList(o.key("gateway"), adapter.Gateway, writeString);
    writeNullableList(o.key("address"), adapter.Address, writeNetAddr);
    o.boolean("physical", adapter.Physical);
    writeNullableList(o.key("dns"), adapter.DNS, writeString);
}

void writeApp(Writer& w, const SystemReportApp& app) {
    ObjectWriter o(w);
    o.string("name", app.Name);
    o.string("version", app.Version);
    o.string("publisher", app.Publisher);
    o.string("installDate", app.InstallDate);
    o.stringOmitEmpty("installLocation", app.InstallLocation);
}

void writeService(Writer& w, const SystemReportSvc& service) {
    ObjectWriter o(w);
    o.string("name", service.Name);
    o.string("displayName", service.DisplayName);
    o.string("status", service.Status);
    o.string("startupType", service.StartupType);
    o.stringOmitEmpty("binaryPath", service.BinaryPath);
    o.stringOmitEmpty("startName", service.StartName);
}

// Empty lists are treated in two ways: plain vectors are left out with their key, while optional
// ones keep the key and give null or []. The os, cpu, ram and motherboard objects are written even
// when their fields are empty.
void writeReport(Writer& w, const SystemReport& report) {
    ObjectWriter o(w);
    o.string("protocolVer", report.ProtocolVer);
    o.string("computerName", report.ComputerName);
    o.stringOmitEmpty("domain", report.Domain);
    o.stringOmitEmpty("workgroup", report.Workgroup);
    o.stringOmitEmpty("userName", report.UserName);
    o.unsignedInteger("uptime", report.Uptime);
    o.stringOmitEmpty("externalIp", report.ExternalIP);
    if (!report.LocalIPv4s.empty()) {
        writeList(o.key("localIpv4s"), report.LocalIPv4s, writeString);
    }
    // key() runs while the arguments are evaluated, so the name and colon are out before writeOS
    // opens its brace.
    writeOS(o.key("os"), report.OS);
    writeCPU(o.key("cpu"), report.CPU);
    writeRAM(o.key("ram"), report.RAM);
    writeMotherboard(o.key("motherboard"), report.Motherboard);
    if (!report.Graphics.empty()) {
        writeList(o.key("graphics"), report.Graphics, writeGPU);
    }
    if (!report.SoundCards.empty()) {
        writeList(o.key("soundCards"), report.SoundCards, writeString);
    }
    writeNullableList(o.key("disks"), report.Disks, writeDisk);
    if (!report.PhysicalDisks.empty()) {
        writeList(o.key("physicalDisks"), report.PhysicalDisks, writePhysicalDisk);
    }
    writeNullableList(o.key("adapters"), report.Adapters, writeAdapter);
    writeNullableList(o.key("applications"), report.Applications, writeApp);
    writeNullableList(o.key("services"), report.Services, writeService);
}

// One record type serves every kind of message: only type is written unconditionally, and the rest
// appear when filled. A message with nothing but the type x gives {"type":"x"}.
void writeMessage(Writer& w, const AgentToServerMessage& message) {
    ObjectWriter o(w);
    o.string("type", message.Type);
    o.stringOmitEmpty("version", message.Version);
    o.stringOmitEmpty("hostname", message.Hostname);
    o.stringOmitEmpty("ipv4", message.IPv4);
    if (message.Runtime) {
        writeRuntime(o.key("runtime"), *message.Runtime);
    }
    o.stringOmitEmpty("ts", message.Ts);
    if (!message.Results.empty()) {
        writeList(o.key("results"), message.Results, writeResult);
    }
    o.stringOmitEmpty("at", message.At);
    if (!message.Entries.empty()) {
        writeList(o.key("entries"), message.Entries, writeScanEntry);
    }
    if (message.SystemReport) {
        writeReport(o.key("systemReport"), *message.SystemReport);
    }
}

} // namespace

base::Result<std::string> encodeMessage(const AgentToServerMessage& message) {
    Writer writer;
    writer.out.reserve(256); // a typical result message, in one allocation
    writeMessage(writer, message);
    // Checked once, after the whole walk, because the write functions return nothing and do not
    // stop at a failure.
    if (writer.failed) {
        // The session logs it as "ws: marshal error: " followed by this text,
        // which names the value that could not be written and nothing else.
        return base::Error{writer.failure};
    }
    // out is a member of a local object, not a local variable itself, so without the move it would
    // be copied into the result.
    return std::move(writer.out);
}

} // namespace kestrune::protocol
