#include "os/process.h"
#include "os/process_windows.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <windows.h>

#include "base/utf.h"
#include "os/error_text_windows.h"

namespace kestrune::os {
namespace {

// The agent's environment block without what children must not see (see
// passedToChildren), ready for CreateProcessW: variables separated and ended
// by NULs. Entries that start with '=' (the per-drive current folders) stay.
std::wstring childEnvironment() {
    std::wstring block;
    wchar_t* strings = ::GetEnvironmentStringsW();
    if (strings != nullptr) {
        for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            const std::wstring_view variable(entry);
            const auto equals = variable.find(L'=', 1);
            if (passedToChildren(base::fromWide(variable.substr(0, equals)))) {
                block.append(variable);
                block.push_back(L'\0');
            }
        }
        ::FreeEnvironmentStringsW(strings);
    }
    block.push_back(L'\0');
    if (block.size() == 1) {
        block.push_back(L'\0'); // an empty block still ends with two NULs
    }
    return block;
}

std::wstring systemDirectory() {
    wchar_t buffer[MAX_PATH + 1];
    const UINT length = ::GetSystemDirectoryW(buffer, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) {
        return {};
    }
    return std::wstring(buffer, length);
}

// One argument quoted so that CommandLineToArgvW and the C runtime give it
// back unchanged.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

bool isAbsolute(const std::wstring& path) {
    return path.size() >= 3 &&
           ((path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) || (path[0] == L'\\' && path[1] == L'\\'));
}

// Inheritable handles exist only between pipe creation and process creation;
// runs serialise that window so one run's pipe never leaks into another
// run's child, which would hold it open past the child's end.
std::mutex& spawnMutex() {
    static std::mutex mutex;
    return mutex;
}

// A security descriptor whose access list grants the process token's user and
// SYSTEM full access and nobody else, with nothing inherited. It points into
// its own buffers, so it stays where it was made.
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity() = default;
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

    base::Status build() {
        HANDLE rawToken = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) {
            return base::Error{"process token: " + windowsErrorCause(::GetLastError())};
        }
        const UniqueHandle token(rawToken);
        DWORD size = 0;
        ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        user_.resize(size);
        if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size)) {
            return base::Error{"token user: " + windowsErrorCause(::GetLastError())};
        }
        PSID userSid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        DWORD systemSize = static_cast<DWORD>(system_.size());
        if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_.data(), &systemSize)) {
            return base::Error{"system account: " + windowsErrorCause(::GetLastError())};
        }
        PSID systemSid = system_.data();
        // A service runs as SYSTEM itself: one entry then says it all.
        const bool userIsSystem = ::EqualSid(userSid, systemSid) != FALSE;
        const DWORD aceBase = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
        DWORD aclSize = sizeof(ACL) + aceBase + ::GetLengthSid(userSid);
        if (!userIsSystem) {
            aclSize += aceBase + ::GetLengthSid(systemSid);
        }
        acl_.assign(aclSize, 0);
        auto* acl = reinterpret_cast<PACL>(acl_.data());
        if (!::InitializeAcl(acl, aclSize, ACL_REVISION) ||
            !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, userSid) ||
            (!userIsSystem && !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, systemSid)) ||
            !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return base::Error{"pipe access list: " + windowsErrorCause(::GetLastError())};
        }
        attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
        return base::Status::success();
    }

    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    std::vector<std::uint8_t> user_; // TOKEN_USER and the SID it points to
    alignas(DWORD) std::array<std::uint8_t, SECURITY_MAX_SID_SIZE> system_{};
    std::vector<std::uint8_t> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

} // namespace

base::Result<OutputPipe> makeOutputPipe() {
    OwnerOnlySecurity security;
    if (auto built = security.build(); !built) {
        return base::Error{built.error()};
    }
    static std::atomic<unsigned> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\kestrune-process-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
    OutputPipe pipe;
    pipe.read.reset(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, security.attributes()));
    if (pipe.read.get() == INVALID_HANDLE_VALUE) {
        pipe.read.release();
        return base::Error{"create pipe: " + windowsErrorCause(::GetLastError())};
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    pipe.write.reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
    if (pipe.write.get() == INVALID_HANDLE_VALUE) {
        pipe.write.release();
        return base::Error{"open pipe: " + windowsErrorCause(::GetLastError())};
    }
    return pipe;
}

namespace {

// The child and everything it starts live in one job; closing the job kills
// them all, so a killed run leaves no grandchild behind.
UniqueHandle makeKillOnCloseJob() {
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) {
        return {};
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        return {};
    }
    return job;
}

// A started child. Whatever way the run ends, the destructor kills the
// child's job (or the child alone when it could not join one) and waits for
// the child, so nothing outlives the run.
class Child {
public:
    Child(UniqueHandle process, UniqueHandle job) : process_(std::move(process)), job_(std::move(job)) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!finished_) {
            kill();
            ::WaitForSingleObject(process_.get(), 5000);
        }
    }
    HANDLE process() const { return process_.get(); }
    void kill() const {
        if (job_) {
            ::TerminateJobObject(job_.get(), 1);
        }
        ::TerminateProcess(process_.get(), 1);
    }
    void markFinished() { finished_ = true; }

private:
    UniqueHandle process_;
    UniqueHandle job_;
    bool finished_ = false;
};

} // namespace

base::Result<std::string> systemToolPath(std::string_view name) {
    if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos || name == "." || name == "..") {
        return base::Error{"system tool name \"" + std::string(name) + "\" is not a plain name"};
    }
    const std::wstring directory = systemDirectory();
    if (directory.empty()) {
        return base::Error{"system directory: " + windowsErrorCause(::GetLastError())};
    }
    std::wstring relative;
    if (name == "powershell") {
        relative = L"WindowsPowerShell\\v1.0\\powershell.exe";
    } else if (name == "wmic") {
        relative = L"wbem\\WMIC.exe";
    } else {
        relative = base::toWide(name) + L".exe";
    }
    const std::wstring path = directory + L"\\" + relative;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return base::Error{std::string(name) + ": not installed"};
    }
    return base::fromWide(path);
}

base::Result<std::string> runProcess(const std::string& program, const std::vector<std::string>& args,
                                     const ProcessOptions& options) {
    const std::wstring widePath = base::toWide(program);
    if (!isAbsolute(widePath)) {
        return base::Error{"run " + program + ": not an absolute path"};
    }
    const ULONGLONG deadline =
        ::GetTickCount64() + static_cast<ULONGLONG>(std::max<long long>(0, options.timeout.count()));

    std::wstring commandLine;
    appendQuoted(commandLine, widePath);
    for (const auto& arg : args) {
        commandLine += L' ';
        appendQuoted(commandLine, base::toWide(arg));
    }

    UniqueHandle stopEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    UniqueHandle readEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stopEvent || !readEvent) {
        return base::Error{"run " + program + ": " + windowsErrorCause(::GetLastError())};
    }
    UniqueHandle job = makeKillOnCloseJob();

    UniqueHandle process;
    UniqueHandle readEnd;
    {
        std::lock_guard lock(spawnMutex());
        auto pipe = makeOutputPipe();
        if (!pipe) {
            return base::Error{"run " + program + ": " + pipe.error()};
        }
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherit, OPEN_EXISTING, 0, nullptr));
        if (nul.get() == INVALID_HANDLE_VALUE) {
            nul.release();
            return base::Error{"run " + program + ": " + windowsErrorCause(::GetLastError())};
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nul.get();
        startup.hStdOutput = pipe->write.get();
        startup.hStdError = nul.get();
        PROCESS_INFORMATION info{};
        std::wstring mutableLine = commandLine;
        std::wstring environment = childEnvironment();
        if (!::CreateProcessW(widePath.c_str(), mutableLine.data(), nullptr, nullptr, TRUE,
                              CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment.data(),
                              nullptr, &startup, &info)) {
            return base::Error{"run " + program + ": " + windowsErrorCause(::GetLastError())};
        }
        process.reset(info.hProcess);
        UniqueHandle thread(info.hThread);
        if (job && !::AssignProcessToJobObject(job.get(), info.hProcess)) {
            job.reset();
        }
        ::ResumeThread(info.hThread);
        readEnd = std::move(pipe->read);
        // pipe->write and nul close here: the child holds the only copies.
    }
    Child child(std::move(process), std::move(job));

    base::StopCallback wake(options.stop, [event = stopEvent.get()] { ::SetEvent(event); });

    std::string output;
    char buffer[4096];
    bool eof = false;
    OVERLAPPED overlapped{};
    overlapped.hEvent = readEvent.get();
    bool pending = false;
    auto cancelRead = [&] {
        if (pending) {
            ::CancelIoEx(readEnd.get(), &overlapped);
            DWORD ignored = 0;
            ::GetOverlappedResult(readEnd.get(), &overlapped, &ignored, TRUE);
            pending = false;
        }
    };

    while (true) {
        if (!eof && !pending) {
            ::ResetEvent(readEvent.get());
            DWORD got = 0;
            if (::ReadFile(readEnd.get(), buffer, sizeof buffer, &got, &overlapped)) {
                output.append(buffer, got);
                if (output.size() > options.outputLimit) {
                    child.kill();
                    return base::Error{outputLimitError(program, options.outputLimit)};
                }
                continue;
            }
            const DWORD error = ::GetLastError();
            if (error == ERROR_IO_PENDING) {
                pending = true;
            } else {
                eof = true; // broken pipe: every writer has gone
            }
        }
        const ULONGLONG now = ::GetTickCount64();
        if (options.stop.stop_requested()) {
            cancelRead();
            child.kill();
            return base::Error{program + ": stopped"};
        }
        if (now >= deadline) {
            cancelRead();
            child.kill();
            return base::Error{program + ": killed after the time limit of " + std::to_string(options.timeout.count()) +
                               " ms"};
        }
        HANDLE waits[2] = {stopEvent.get(), eof ? child.process() : readEvent.get()};
        const DWORD left = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 0x7FFFFFFF));
        const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, left);
        if (woke == WAIT_OBJECT_0 + 1) {
            if (eof) {
                DWORD code = 0;
                ::GetExitCodeProcess(child.process(), &code);
                child.markFinished();
                if (code != 0) {
                    return base::Error{program + ": exit status " + std::to_string(code)};
                }
                return output;
            }
            DWORD got = 0;
            pending = false;
            if (::GetOverlappedResult(readEnd.get(), &overlapped, &got, FALSE)) {
                output.append(buffer, got);
                if (output.size() > options.outputLimit) {
                    child.kill();
                    return base::Error{outputLimitError(program, options.outputLimit)};
                }
            } else {
                eof = true;
            }
        } else if (woke == WAIT_FAILED) {
            cancelRead();
            child.kill();
            return base::Error{"run " + program + ": " + windowsErrorCause(::GetLastError())};
        }
    }
}

} // namespace kestrune::os
