#include "testing/peer_process.h"

#include <chrono>
#include <thread>

#include <windows.h>

#include "base/utf.h"

namespace kestrune::testing {
namespace {

// Wine runs a Linux program handed to CreateProcess, but gives back no handle
// that can wait for or end it: the peer ends itself when its stop file
// appears or its parent (this process) goes away.
class WineHostedProcess final : public Peer::Process {
public:
    bool alive() override { return true; }
    void terminate() override {
        // The stop file is written by Peer::stop; give the peer its poll time.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
};

std::wstring quoteArgument(const std::string& arg) {
    std::wstring wide = base::toWide(arg);
    if (!wide.empty() && wide.find_first_of(L" \t\"") == std::wstring::npos) {
        return wide;
    }
    std::wstring quoted = L"\"";
    for (wchar_t c : wide) {
        if (c == L'"') {
            quoted += L'\\';
        }
        quoted += c;
    }
    quoted += L'"';
    return quoted;
}

} // namespace

std::unique_ptr<Peer::Process> Peer::Process::spawn(const std::vector<std::string>& argv) {
    std::wstring commandLine;
    for (const auto& arg : argv) {
        if (!commandLine.empty()) {
            commandLine += L' ';
        }
        commandLine += quoteArgument(arg);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        return nullptr;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return std::make_unique<WineHostedProcess>();
}

} // namespace kestrune::testing
