/*
 * Keeps a second agent from starting through a named mutex whose mere existence is the lock:
 * nothing here waits on it or takes ownership of it. acquire creates the name; a new one is the
 * lock, while an existing one is judged by its owner and then refused or ignored. To word a
 * refusal it calls runningAgent, which asks the service control manager for the process behind the
 * service.
 */
#include "service/instance_lock.h"

#include <windows.h>

#include <aclapi.h>

#include <vector>

#include "base/utf.h"
#include "os/error_text_windows.h"
#include "service/service_control_windows.h"

namespace kestrune::service {
namespace {

std::wstring mutexName(const std::string& serviceName) {
    // Global: the service runs in session 0, a console run in the user's.
    return L"Global\\kestrune-agent-" + base::toWide(serviceName);
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    return CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

bool isOwnUser(PSID sid) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    const os::UniqueHandle ownedToken(token);
    DWORD size = 0;
    // This call only learns the size. The second fills the buffer, which also holds the SID that
    // User.Sid points to, so the buffer must outlive the comparison.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    return size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
           EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// An existing object counts only when an agent could have made it: owned by
// SYSTEM, the administrators or this user. Another user could create the
// name first to keep the service from starting; that one is ignored.
bool madeByAnAgent(HANDLE object) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
        // An owner that cannot be read counts as an agent: doubt ends in a refusal to start, not
        // in two agents.
        return true;
    }
    // owner points into the descriptor, so this is freed only after the comparisons below.
    const std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, &LocalFree);
    return owner == nullptr || isWellKnown(owner, WinLocalSystemSid) ||
           isWellKnown(owner, WinBuiltinAdministratorsSid) || isOwnUser(owner);
}

} // namespace

struct InstanceLock::Held {
    os::UniqueHandle mutex;
};

InstanceLock::InstanceLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

base::Result<InstanceLock> InstanceLock::acquire(const std::string& serviceName) {
    auto held = std::make_unique<Held>();
    const HANDLE created = CreateMutexW(nullptr, FALSE, mutexName(serviceName).c_str());
    // Read at once, before another call can overwrite it: CreateMutexW also sets
    // ERROR_ALREADY_EXISTS when it succeeds in opening an existing mutex.
    const DWORD error = GetLastError();
    held->mutex.reset(created);
    if (held->mutex == nullptr) {
        // Access denied: it exists and belongs to someone this user cannot
        // open, which an agent running as SYSTEM is.
        if (error == ERROR_ACCESS_DENIED) {
            return base::Error{"another agent is running on this host (the " + serviceName +
                               " service or an administrator's run): stop it first"};
        }
        return base::Error{"cannot check for another agent: " + os::windowsErrorText(error)};
    }
    if (error != ERROR_ALREADY_EXISTS) {
        return InstanceLock(std::move(held));
    }
    if (!madeByAnAgent(held->mutex.get())) {
        // held closes the foreign mutex on return, and the agent runs with an empty lock.
        return InstanceLock(nullptr);
    }
    // When the service starts beside a console run, the manager reports this very process as the
    // service's. Its own id therefore means the holder is the console run.
    const unsigned long other = runningAgent(serviceName).value_or(0);
    return base::Error{"another agent is running on this host (" +
                       (other != 0 && other != GetCurrentProcessId()
                            ? "the " + serviceName + " service, process " + std::to_string(other)
                            : std::string("a run from a console")) +
                       "): stop it first"};
}

std::optional<unsigned long> runningAgent(const std::string& serviceName) {
    const os::UniqueHandle mutex(OpenMutexW(SYNCHRONIZE, FALSE, mutexName(serviceName).c_str()));
    // Access denied still proves that the name exists, so only other failures mean that no agent
    // runs.
    if (!mutex && GetLastError() != ERROR_ACCESS_DENIED) {
        return std::nullopt;
    }
    os::ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    os::ScHandle service(manager ? OpenServiceW(manager.get(), base::toWide(serviceName).c_str(), SERVICE_QUERY_STATUS)
                                 : nullptr);
    const auto status = service ? serviceStatus(service.get()) : std::nullopt;
    // The mutex exists but the service is stopped, absent or unreadable: 0, a holder without a
    // known process.
    return status && status->dwCurrentState != SERVICE_STOPPED ? status->dwProcessId : 0UL;
}

} // namespace kestrune::service
