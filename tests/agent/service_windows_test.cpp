// The agent executable's install and uninstall against the service control
// manager, read back through the manager and the registry as an operator's
// tools would, and the service host started and stopped by the manager.
// Wine's manager ignores a service's stored environment, so the running
// session is tested through a probe that takes its settings as arguments.

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>
#include <cwctype>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cstdio>

#include <gtest/gtest.h>

#include "agent/program.h"
#include "os/process.h"
#include "base/utf.h"
#include "agent/check_in_flight.h"
#include "testing/websocket_test_peer.h"
#include "testing/http_target.h"
#include "testing/paths.h"
#include "testing/scoped_env.h"
#include "testing/wine.h"

namespace kestrune::agent {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// The path is worked out on the first call and kept, so later calls return the same string. Its
// slashes are left as they come; the two helpers that go through a command interpreter work on a
// copy and turn them round there.
const std::string& agentExe() {
    static const std::string path = testing::hostPath(KESTRUNE_AGENT_EXE);
    return path;
}

// The agent as an operator starts it, with this process's environment: the
// agent's own runProcess withholds the token and the backend URL from a
// child, which is what the settings travel in here.
base::Result<std::string> runAgent(const std::string& word) {
    std::string exe = agentExe();
    // _popen hands the line to the command interpreter, where a forward slash can be read as the
    // start of a switch.
    std::replace(exe.begin(), exe.end(), '/', '\\');
    // The word is appended unquoted, so it can carry several arguments, as in "install
    // --token=second --url=...", but a value with a space in it would be split. Error output goes
    // to NUL, which leaves just standard output in the pipe.
    const std::string command = "\"" + exe + "\" " + word + " 2>NUL";
    FILE* pipe = ::_popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return base::Error{"cannot start " + exe};
    }
    std::string out;
    char buffer[4096];
    std::size_t got = 0;
    // Read to the end before closing: a child that fills the pipe blocks until someone drains it.
    // fread gives 0 at end of stream, which ends the loop.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, got);
    }
    // _pclose waits for the child and returns its exit status, so by the time this function
    // returns the install or uninstall has finished and its effects can be checked.
    const int status = ::_pclose(pipe);
    if (status != 0) {
        return base::Error{exe + ": exit status " + std::to_string(status)};
    }
    return out;
}

// The exit code stays at -1 when the command could not be started, which matches none of the codes
// the tests expect (0, 1 and 3).
struct Answer {
    int exitCode = -1;
    std::string out;
};

// As runAgent, with the exit status whatever it is.
Answer askAgent(const std::string& word) {
    std::string exe = agentExe();
    std::replace(exe.begin(), exe.end(), '/', '\\');
    const std::string command = "\"" + exe + "\" " + word + " 2>NUL";
    Answer answer;
    FILE* pipe = ::_popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return answer;
    }
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        answer.out.append(buffer, got);
    }
    // The status is passed on unjudged, unlike in runAgent, because the tests tell a refusal (1)
    // from an absent agent (3), and the output is wanted in both cases.
    answer.exitCode = ::_pclose(pipe);
    return answer;
}

// The agent running in the foreground with this process's environment,
// ended (abruptly) when this goes.
class ForegroundAgent {
public:
    ForegroundAgent() {
        // CreateProcessW may write into its command line, so this has to be a mutable string and
        // not a literal.
        std::wstring commandLine = L"\"" + base::toWide(agentExe()) + L"\" run";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        // The null environment argument makes the child inherit this process's block as it is now,
        // so the ScopedEnv settings must be in place before the object is built. On failure the
        // handle stays null and started() reports it. The thread handle is closed at once because
        // just the process is waited on.
        if (::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &startup, &process_)) {
            ::CloseHandle(process_.hThread);
        }
    }
    ~ForegroundAgent() { end(); }
    ForegroundAgent(const ForegroundAgent&) = delete;
    ForegroundAgent& operator=(const ForegroundAgent&) = delete;

    bool started() const { return process_.hProcess != nullptr; }
    DWORD pid() const { return process_.dwProcessId; }
    // Can be called more than once: the handle is cleared after closing, so the destructor does
    // nothing after an explicit end. TerminateProcess returns before the process is gone, hence
    // the wait of up to 10 seconds before anyone looks for the agent again.
    void end() {
        if (process_.hProcess != nullptr) {
            ::TerminateProcess(process_.hProcess, 0);
            ::WaitForSingleObject(process_.hProcess, 10000);
            ::CloseHandle(process_.hProcess);
            process_.hProcess = nullptr;
        }
    }

private:
    // Zeroed so that a failed start leaves a null process handle, which started() and end() both
    // test.
    PROCESS_INFORMATION process_{};
};

// Lets unique_ptr own manager and service handles alike. unique_ptr skips the deleter for null, so
// a failed open needs no special care.
struct ServiceCloser {
    void operator()(SC_HANDLE handle) const { ::CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceCloser>;

struct ServiceConfig {
    DWORD startType = 0;
    DWORD serviceType = 0;
    std::wstring binaryPath;
};

// The registration as the service manager reports it; nullopt when absent.
std::optional<ServiceConfig> queryConfig() {
    // Connect and query rights are all that reading needs, so this look at the registration cannot
    // alter it.
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        return std::nullopt;
    }
    ServiceHandle service(::OpenServiceW(manager.get(), L"KestruneAgent", SERVICE_QUERY_CONFIG));
    if (!service) {
        return std::nullopt;
    }
    // The first call passes no buffer and is expected to fail; it is made for the size it reports.
    // A size still at 0 means it failed for some other reason, and the check below then gives
    // nullopt.
    DWORD needed = 0;
    ::QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    std::vector<std::uint8_t> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (needed == 0 || !::QueryServiceConfigW(service.get(), config, needed, &needed)) {
        return std::nullopt;
    }
    // The path pointer leads into the local buffer, so the text is copied into a wstring before
    // the buffer goes.
    return ServiceConfig{config->dwStartType, config->dwServiceType,
                         config->lpBinaryPathName ? config->lpBinaryPathName : L""};
}

// The description the manager holds; with `replacement`, set to that first.
std::optional<std::wstring> serviceDescription(const wchar_t* replacement = nullptr) {
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    // One handle serves both reading and changing, so both rights are asked for even when there is
    // no replacement. A null manager falls through as a null service.
    ServiceHandle service(
        manager ? ::OpenServiceW(manager.get(), L"KestruneAgent", SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG)
                : nullptr);
    if (!service) {
        return std::nullopt;
    }
    if (replacement != nullptr) {
        // The structure takes a non-const pointer, so the text is copied into a string that lives
        // until the call returns.
        std::wstring text = replacement;
        SERVICE_DESCRIPTIONW info{text.data()};
        if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &info)) {
            return std::nullopt;
        }
    }
    DWORD needed = 0;
    ::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
    // Never smaller than the structure itself, so the cast below has a whole SERVICE_DESCRIPTIONW
    // to read even if the sizing call reported nothing.
    std::vector<std::uint8_t> buffer(std::max<DWORD>(needed, sizeof(SERVICE_DESCRIPTIONW)));
    if (!::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, buffer.data(),
                                static_cast<DWORD>(buffer.size()), &needed)) {
        return std::nullopt;
    }
    const auto* info = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer.data());
    // A service with no description gives an empty string, which keeps it apart from nullopt, the
    // answer when the service cannot be opened, changed or read.
    return info->lpDescription != nullptr ? std::wstring(info->lpDescription) : std::wstring();
}

// The stored environment, one entry per string.
std::vector<std::string> storedEnvironment() {
    const wchar_t* key = L"SYSTEM\\CurrentControlSet\\Services\\KestruneAgent";
    DWORD bytes = 0;
    // The first call asks for the size in bytes alone. A missing key or value ends here with an
    // empty list, which is what the test expects after an uninstall.
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, L"Environment", RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &bytes) !=
        ERROR_SUCCESS) {
        return {};
    }
    // Bytes become characters, plus one spare zero that guarantees the walk below meets an empty
    // string and stops.
    std::wstring block(bytes / sizeof(wchar_t) + 1, L'\0');
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, L"Environment", RRF_RT_REG_MULTI_SZ, nullptr, block.data(), &bytes) !=
        ERROR_SUCCESS) {
        return {};
    }
    std::vector<std::string> entries;
    // Entries lie end to end, each closed by a zero, with an empty one last. For "A=1", "B=2" the
    // pointer starts at 0, moves by 3 + 1 to 4, then to 8, finds a zero there and stops.
    for (const wchar_t* at = block.c_str(); *at != L'\0'; at += std::wcslen(at) + 1) {
        entries.push_back(base::fromWide(at));
    }
    return entries;
}

// Takes its argument by value, so the caller's string is untouched. Used because Windows paths
// ignore case and the test should not depend on how the path is spelled.
std::wstring lower(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return std::towlower(c); });
    return text;
}

// The principals the key's access list names, as SID strings; nullopt when
// the list cannot be read or grants anything but plain allow entries.
std::optional<std::vector<std::string>> serviceKeyGrantees(bool& isProtected) {
    HKEY key = nullptr;
    // READ_CONTROL is the right that covers reading the access list; the key's values are not
    // needed.
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\KestruneAgent", 0, READ_CONTROL,
                        &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // This pointer leads into the descriptor and is not freed by itself; it is valid just as long
    // as the descriptor is held below.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = ::GetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                           nullptr, &descriptor);
    ::RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // Takes over the descriptor GetSecurityInfo allocated, so each early return below releases it.
    std::unique_ptr<void, decltype(&::LocalFree)> owned(descriptor, &::LocalFree);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    // Written just when the descriptor was read. The flag means that entries of the parent key do
    // not flow into this list.
    isProtected = (control & SE_DACL_PROTECTED) != 0;
    if (dacl == nullptr) {
        return std::nullopt; // a null list grants everyone everything
    }
    std::vector<std::string> grantees;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        // The type is checked before the cast below, since other entry types can be laid out
        // differently. A single deny or audit entry therefore makes the whole answer nullopt
        // instead of being skipped.
        if (!::GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            return std::nullopt;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        LPWSTR text = nullptr;
        // SidStart is the first word of a SID stored inline at the end of the entry, so its
        // address is the SID's address. The string returned is allocated by the call and freed
        // once copied.
        if (!::ConvertSidToStringSidW(&allowed->SidStart, &text)) {
            return std::nullopt;
        }
        grantees.push_back(base::fromWide(text));
        ::LocalFree(text);
    }
    // A principal can hold several entries, and their order does not matter here, so the names are
    // sorted and repeats dropped. The sort is by text: "S-1-5-18" comes before "S-1-5-32-544"
    // because '1' is less than '3'.
    std::sort(grantees.begin(), grantees.end());
    grantees.erase(std::unique(grantees.begin(), grantees.end()), grantees.end());
    return grantees;
}

// The process form of the status is used because it carries the process id, which the stop test
// needs to open the process.
std::optional<SERVICE_STATUS_PROCESS> queryStatus(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                &needed)) {
        return std::nullopt;
    }
    return status;
}

// Polls the manager until the service is in `state`; its last status then,
// nullopt when it never got there within `limit`.
std::optional<SERVICE_STATUS_PROCESS> waitForState(SC_HANDLE service, DWORD state, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The state is read before the clock is checked, so even a zero limit gets one look. A
        // failed query counts as not there yet and is tried again until the time runs out.
        const auto status = queryStatus(service);
        if (status && status->dwCurrentState == state) {
            return status;
        }
        if (std::chrono::steady_clock::now() > until) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
}

class ServiceWindows : public ::testing::Test {
protected:
    // The result is dropped on purpose: uninstall fails when nothing is registered, which is the
    // usual case. The call matters when an earlier run ended halfway and left its service behind.
    void SetUp() override { (void)runAgent("uninstall"); }
    void TearDown() override { (void)runAgent("uninstall"); }
};

bool installedFolderExists() {
    wchar_t folder[MAX_PATH];
    // The length is 0 when the variable is missing; the return below then gives false, whatever
    // the shortened path happens to name.
    const DWORD length = ::GetEnvironmentVariableW(L"ProgramFiles", folder, MAX_PATH);
    const std::wstring path = std::wstring(folder, length) + L"\\Kestrune";
    return length != 0 && ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// One test, in sequence: the service manager is shared by every test process.
TEST_F(ServiceWindows, InstallRegistersAnAutoStartServiceWithItsSettingsAndUninstallRemovesIt) {
    {
        ScopedEnv token("AGENT_TOKEN", std::nullopt);
        // A failed install is judged by three things: its status, the manager's view and the disk.
        // The last two would show a copy or registration made before the token was checked.
        EXPECT_FALSE(runAgent("install").ok());
        EXPECT_FALSE(runAgent("install --token=").ok()) << "an empty option is no token";
        EXPECT_FALSE(queryConfig().has_value()) << "install without a token registers nothing";
        EXPECT_FALSE(installedFolderExists()) << "nor copies the agent";
    }
    {
        // The quote inside the token checks that the value reaches the registry unchanged through
        // the environment.
        ScopedEnv token("AGENT_TOKEN", "tok\"en1");
        ScopedEnv url("BACKEND_WS_URL", std::nullopt);
        ScopedEnv community("AGENT_SNMP_COMMUNITY", "private");
        const auto installed = runAgent("install");
        ASSERT_TRUE(installed.ok()) << installed.error();
        EXPECT_NE(installed->find("Service installed successfully."), std::string::npos) << *installed;
        EXPECT_EQ(storedEnvironment(), (std::vector<std::string>{"AGENT_SNMP_COMMUNITY=private", "AGENT_TOKEN=tok\"en1",
                                                                 "BACKEND_WS_URL=ws://127.0.0.1:8080/agent/ws"}));
    }
    const std::wstring description =
        L"Kestrune agent - checks HTTP, TCP, ICMP, SNMP targets and reports to the kestrune server.";
    EXPECT_EQ(serviceDescription(), description);
    // As a registration an older version made, or one an administrator
    // changed: the update below makes it whole again.
    EXPECT_EQ(serviceDescription(L"changed"), L"changed");
    {
        // Over the registered service: what is given replaces, the rest stays.
        ScopedEnv token("AGENT_TOKEN", std::nullopt);
        // There to lose against the --url option: if the environment won, the stored URL compared
        // further down would end in /ignored.
        ScopedEnv url("BACKEND_WS_URL", "ws://127.0.0.1:9/ignored");
        ScopedEnv community("AGENT_SNMP_COMMUNITY", std::nullopt);
        // The token and URL change while the community is given nowhere, so it must survive from
        // the first install as "private". The empty --no-proxy= must leave no entry in the stored
        // list.
        const auto again = runAgent("install --token=second --url=ws://127.0.0.1:9/agent/ws --no-proxy=");
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_NE(again->find("Service updated successfully."), std::string::npos) << *again;
    }
    EXPECT_EQ(serviceDescription(), description) << "an update is a whole install";
    EXPECT_FALSE(runAgent("install --tokn=x").ok()) << "an unknown option changes nothing";
    {
        // A setting that could not work, or a backend that refuses the token
        // (install --test), changes nothing either.
        auto refusing = testing::WsBackend::start({"--reject", "401"});
        ASSERT_TRUE(refusing);
        // An http address where a ws one is expected. askAgent is used here to pin the exit code
        // to 1, where runAgent would just report a failure.
        const Answer badURL = askAgent("install --url=http://127.0.0.1:9/agent/ws");
        EXPECT_EQ(badURL.exitCode, 1);
        // That nothing was changed shows in the later comparison of the stored environment: the
        // token must still be "second", not "revoked".
        const Answer revoked = askAgent("install --test --token=revoked --url=" + refusing->url());
        EXPECT_EQ(revoked.exitCode, 1);
    }
    const auto config = queryConfig();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->startType, static_cast<DWORD>(SERVICE_AUTO_START));
    // Tested as a bit, since the type field may carry further flags beside it.
    EXPECT_NE(config->serviceType & SERVICE_WIN32_OWN_PROCESS, 0u);
    const std::wstring path = lower(config->binaryPath);
    EXPECT_EQ(path.front(), L'"') << "the path is quoted, so a space in it cannot start another program";
    EXPECT_NE(path.find(L"kestrune-agent.exe\""), std::wstring::npos);

    EXPECT_EQ(storedEnvironment(), (std::vector<std::string>{"AGENT_SNMP_COMMUNITY=private", "AGENT_TOKEN=second",
                                                             "BACKEND_WS_URL=ws://127.0.0.1:9/agent/ws"}))
        << "options win over the environment, and a setting not given keeps its stored value";

    // Starts as false so that a list that could not be read does not count as protected.
    bool isProtected = false;
    const auto grantees = serviceKeyGrantees(isProtected);
    ASSERT_TRUE(grantees.has_value()) << "the key's access list must be readable and hold only allow entries";
    EXPECT_EQ(*grantees, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"})) << "SYSTEM and Administrators only";
    EXPECT_TRUE(isProtected) << "nothing is inherited from the parent key";

    if (testing::underWine()) {
        // Wine's manager starts the service without its stored environment:
        // the agent finds no token and must stop with status 1, telling the
        // manager so rather than leaving it "running".
        ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        ServiceHandle service(::OpenServiceW(manager.get(), L"KestruneAgent", SERVICE_START | SERVICE_QUERY_STATUS));
        ASSERT_TRUE(service);
        ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr)) << ::GetLastError();
        const auto stopped = waitForState(service.get(), SERVICE_STOPPED, 30s);
        ASSERT_TRUE(stopped.has_value());
        // This code tells the reader of the status that the service gave its own exit code in the
        // specific field, which is why the 1 is looked for there.
        EXPECT_EQ(stopped->dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
        EXPECT_EQ(stopped->dwServiceSpecificExitCode, 1u);
    }

    // The handles of the block above are closed by now. The manager keeps a deleted service
    // registered while a handle to it is open, so holding one here would make the absence check
    // below fail.
    const auto uninstalled = runAgent("uninstall");
    ASSERT_TRUE(uninstalled.ok()) << uninstalled.error();
    EXPECT_NE(uninstalled->find("Service uninstalled successfully."), std::string::npos) << *uninstalled;
    EXPECT_FALSE(queryConfig().has_value());
    EXPECT_TRUE(storedEnvironment().empty());
    EXPECT_FALSE(installedFolderExists()) << "the copy install made is gone";
    EXPECT_FALSE(runAgent("uninstall").ok()) << "nothing is left to uninstall";
}

// A test service that is stopped and deleted whatever the test's outcome.
class ProbeService {
public:
    // Failure is not thrown: without a manager or a created service the handle stays null, and the
    // test checks handle() before going on. Demand start means that the service waits for the test
    // to start it.
    ProbeService(std::wstring name, const std::wstring& commandLine)
        : name_(std::move(name)), manager_(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
        if (manager_) {
            service_.reset(::CreateServiceW(manager_.get(), name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS,
                                            SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                            commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        }
    }
    ~ProbeService() {
        // Stop, wait, then delete, so that the probe's process is not left running under a service
        // that is gone. The stop fails harmlessly when the test has already stopped it, and the
        // wait then returns at once.
        if (service_) {
            SERVICE_STATUS status{};
            ::ControlService(service_.get(), SERVICE_CONTROL_STOP, &status);
            waitForState(service_.get(), SERVICE_STOPPED, 10s);
            ::DeleteService(service_.get());
        }
    }
    ProbeService(const ProbeService&) = delete;
    ProbeService& operator=(const ProbeService&) = delete;

    SC_HANDLE handle() const { return service_.get(); }

private:
    std::wstring name_;
    ServiceHandle manager_;
    // Members are destroyed in reverse order, so the service handle closes before the manager's.
    // Closing it also lets the deletion asked for in the destructor complete.
    ServiceHandle service_;
};

// The service host's stop under the real service manager: with the session
// live and an HTTP check waiting on a silent server, the stop control ends
// the process promptly and cleanly.
TEST(ServiceHost, TheStopControlEndsTheProcessPromptlyWithACheckInFlight) {
    auto backend = testing::WsBackend::start({"--ip-echo", "203.0.113.9"});
    ASSERT_TRUE(backend);
    auto target = testing::HttpTarget::start();
    ASSERT_TRUE(target);

    // The process id keeps two test processes running at once from registering the same service
    // name.
    const std::wstring name = L"KestruneProbe-" + std::to_wstring(::GetCurrentProcessId());
    const std::string probe = testing::hostPath(KESTRUNE_SERVICE_PROBE_EXE);
    // The probe reads its settings by position: service name, backend URL, token, echo URL. Just
    // the program path is quoted, so the others must not contain spaces.
    const std::wstring commandLine = L"\"" + base::toWide(probe) + L"\" " + name + L" " + base::toWide(backend->url()) +
                                     L" probe-token " + base::toWide(backend->ipEchoURL());
    // Declared after the backend and the target, so it is destroyed first and the probe is stopped
    // while both are still there.
    ProbeService service(name, commandLine);
    ASSERT_NE(service.handle(), nullptr) << ::GetLastError();
    ASSERT_TRUE(::StartServiceW(service.handle(), 0, nullptr)) << ::GetLastError();
    const auto running = waitForState(service.handle(), SERVICE_RUNNING, 30s);
    ASSERT_TRUE(running.has_value());
    // A running state says just that the host reported in. The first message shows that the
    // session with the backend is live, which is the condition under test.
    ASSERT_TRUE(backend->waitForCount("message", 1, 60s)) << "the hello never arrived";

    ASSERT_TRUE(testing::startASilentHttpCheck(*backend, *target)) << "the check never started";

    // Opened before the stop, since afterwards the id may be gone or belong to another process.
    // SYNCHRONIZE is enough for waiting on it.
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, running->dwProcessId);
    ASSERT_NE(process, nullptr) << ::GetLastError();
    std::unique_ptr<void, decltype(&::CloseHandle)> ownedProcess(process, &::CloseHandle);
    const auto stopAt = std::chrono::steady_clock::now();
    SERVICE_STATUS status{};
    ASSERT_TRUE(::ControlService(service.handle(), SERVICE_CONTROL_STOP, &status)) << ::GetLastError();
    // The wait is on the process itself, not on the reported state, because a service can report
    // stopped while its process is still closing down.
    const bool ended = ::WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
    const auto took = std::chrono::steady_clock::now() - stopAt;
    std::cout << "stop latency: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_TRUE(ended) << "a stop must never hang";
    // Checked as well as the process end: a process that died without reporting would also end,
    // but the manager would then record an error instead of NO_ERROR.
    const auto stopped = waitForState(service.handle(), SERVICE_STOPPED, 10s);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
}

// status asks the running agent over its pipe: connected, refused by the
// backend (401), and with no agent left.
TEST(Status, ShowsTheSessionTheRunningAgentSees) {
    auto target = testing::HttpTarget::start();
    ASSERT_TRUE(target);
    // Agent and status command both inherit this name from the environment, and the process id in
    // it sets this run apart from others on the machine.
    const std::string instance = "status-test-" + std::to_string(::GetCurrentProcessId());
    ScopedEnv instanceName("KESTRUNE_INSTANCE_NAME", instance);
    // Each expected line begins with a newline, so it matches at the start of a line, and stops
    // just before the URL, which is added when the full line is checked.
    struct Case {
        const char* name;
        std::vector<std::string> backendArgs;
        int exitCode;
        std::string line;
    } cases[] = {
        {"connected", {"--ip-echo", "203.0.113.9"}, 0, "\nsession: connected to "},
        {"refused", {"--reject", "401", "--ip-echo", "203.0.113.9"}, 1, "\nsession: not connected to "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = testing::WsBackend::start(c.backendArgs);
        ASSERT_TRUE(backend);
        ScopedEnv token("AGENT_TOKEN", "status-token");
        ScopedEnv url("BACKEND_WS_URL", backend->url());
        ScopedEnv echo("AGENT_IP_ECHO_URLS", backend->ipEchoURL());
        // Built after the three settings, which it inherits, and destroyed before them and the
        // backend if an assertion leaves the loop body early.
        ForegroundAgent agent;
        ASSERT_TRUE(agent.started()) << ::GetLastError();
        const bool connected = c.exitCode == 0;
        // A refused agent has no session to send a hello or receive a check on, so these steps
        // apply to the connected case. The silent check stays open, which is what makes the count
        // of one running assignment hold.
        if (connected) {
            ASSERT_TRUE(backend->waitForCount("message", 1, 60s)) << "the hello never arrived";
            ASSERT_TRUE(testing::startASilentHttpCheck(*backend, *target)) << "the check never started";
        }
        Answer status;
        // Asks at least once, then until the expected line appears or 60 seconds pass. When
        // refused, it also waits for a last error, since "not connected" is already true before
        // the first attempt has been answered. The last answer is kept, so a timeout shows up in
        // the checks below with its output.
        const auto until = std::chrono::steady_clock::now() + 60s;
        do {
            status = askAgent("status");
        } while ((status.out.find(c.line) == std::string::npos ||
                  (!connected && status.out.find("last error") == std::string::npos)) &&
                 std::chrono::steady_clock::now() < until);
        std::cout << status.out;
        EXPECT_EQ(status.exitCode, c.exitCode);
        EXPECT_NE(status.out.find(c.line + backend->url()), std::string::npos) << status.out;
        EXPECT_EQ(status.out.find("status-token"), std::string::npos) << "the token is never shown";
        if (connected) {
            EXPECT_NE(status.out.find("\nassignments: 1 running\n"), std::string::npos) << status.out;
        } else {
            EXPECT_NE(status.out.find("bad handshake (401"), std::string::npos) << status.out;
        }
        // The JSON form must agree with the text form on both the exit code and the session state,
        // for example "connected":true together with 0.
        const Answer json = askAgent("status --json");
        EXPECT_EQ(json.exitCode, c.exitCode);
        EXPECT_NE(json.out.find(std::string("\"connected\":") + (connected ? "true" : "false")), std::string::npos)
            << json.out;
        // Ended here, with the wait inside end(), so that the next case's agent, or the final
        // query after the loop, does not meet this one.
        agent.end();
    }
    // The instance name is still set, so this asks for the same agent that was just ended. Its
    // code 3 is distinct from the 1 of an agent that runs without a session.
    const Answer stopped = askAgent("status");
    EXPECT_EQ(stopped.exitCode, 3) << stopped.out;
    EXPECT_NE(stopped.out.find("\nagent: not running\n"), std::string::npos) << stopped.out;
}

} // namespace
} // namespace kestrune::agent
