// The installer's RegisterService action: a DLL custom action, so that the
// settings never travel on a command line (which process auditing records)
// nor in the installer's log. The package formats them into this action's
// CustomActionData as lines: the installed agent's path first, then
// NAME=value for each setting. The action starts that agent as
// "install --settings-from-stdin" and writes the NAME=value lines to its
// standard input; the agent's own install (the same code as a hand
// install) checks and stores them. What the agent prints goes to the
// installer's log: it never prints a setting's value.

#include <windows.h>

#include <msi.h>
#include <msiquery.h>

#include <string>
#include <vector>

namespace {

std::wstring customActionData(MSIHANDLE install) {
    DWORD size = 0;
    wchar_t empty[1] = L"";
    if (MsiGetPropertyW(install, L"CustomActionData", empty, &size) != ERROR_MORE_DATA) {
        return L"";
    }
    std::wstring value(size + 1, L'\0');
    size += 1;
    if (MsiGetPropertyW(install, L"CustomActionData", value.data(), &size) != ERROR_SUCCESS) {
        return L"";
    }
    value.resize(size);
    return value;
}

std::string toUtf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring toWide(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

void logLine(MSIHANDLE install, const std::wstring& line) {
    PMSIHANDLE record = MsiCreateRecord(0);
    MsiRecordSetStringW(record, 0, (L"RegisterService: " + line).c_str());
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
}

struct Handle {
    HANDLE value = nullptr;
    ~Handle() { reset(); }
    void reset(HANDLE next = nullptr) {
        if (value != nullptr && value != INVALID_HANDLE_VALUE) {
            CloseHandle(value);
        }
        value = next;
    }
};

// Runs `agent` with `input` on its standard input; its exit code, with what
// it printed in `output`.
DWORD runAgent(const std::wstring& agent, const std::string& input, std::string& output) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    Handle inRead, inWrite, outRead, outWrite;
    if (!CreatePipe(&inRead.value, &inWrite.value, &inheritable, 0) ||
        !CreatePipe(&outRead.value, &outWrite.value, &inheritable, 0)) {
        return GetLastError();
    }
    SetHandleInformation(inWrite.value, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead.value, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead.value;
    startup.hStdOutput = outWrite.value;
    startup.hStdError = outWrite.value;
    std::wstring commandLine = L"\"" + agent + L"\" install --settings-from-stdin";
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(agent.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process)) {
        return GetLastError();
    }
    Handle processHandle, threadHandle;
    processHandle.reset(process.hProcess);
    threadHandle.reset(process.hThread);
    inRead.reset();
    outWrite.reset();
    // A few hundred bytes: the pipe takes them whole, before the agent reads.
    DWORD written = 0;
    WriteFile(inWrite.value, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
    inWrite.reset();
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(outRead.value, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        output.append(buffer, read);
    }
    WaitForSingleObject(processHandle.value, INFINITE);
    DWORD code = ERROR_INSTALL_FAILURE;
    GetExitCodeProcess(processHandle.value, &code);
    return code;
}

} // namespace

extern "C" __declspec(dllexport) UINT __stdcall RegisterService(MSIHANDLE install) {
    const std::wstring data = customActionData(install);
    const std::size_t firstLine = data.find(L'\n');
    const std::wstring agent = data.substr(0, firstLine);
    if (agent.empty()) {
        logLine(install, L"no agent path in CustomActionData");
        return ERROR_INSTALL_FAILURE;
    }
    const std::string settings =
        firstLine == std::wstring::npos ? std::string() : toUtf8(data.substr(firstLine + 1)) + "\n";
    std::string output;
    const DWORD code = runAgent(agent, settings, output);
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        std::string line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            logLine(install, toWide(line));
        }
        start = end + 1;
    }
    if (code != 0) {
        logLine(install, L"the agent's install ended with status " + std::to_wstring(code));
        return ERROR_INSTALL_FAILURE;
    }
    return ERROR_SUCCESS;
}
