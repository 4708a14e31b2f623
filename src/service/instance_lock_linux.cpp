#include "service/instance_lock.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "os/unique_fd.h"
#include "service/socket_table_linux.h"

namespace kestrune::service {

unsigned long inodeBoundTo(std::istream& table, const std::string& name) {
    const std::string wanted = "@" + name;
    for (std::string line; std::getline(table, line);) {
        // Num RefCount Protocol Flags Type St Inode Path
        std::istringstream fields(line);
        std::string skip;
        std::string inodeText;
        std::string path;
        if (fields >> skip >> skip >> skip >> skip >> skip >> skip >> inodeText >> path && path == wanted) {
            // Digits only: a stream would read "-77" as a huge inode.
            unsigned long inode = 0;
            const char* end = inodeText.data() + inodeText.size();
            const auto [stop, ec] = std::from_chars(inodeText.data(), end, inode);
            return ec == std::errc{} && stop == end ? inode : 0;
        }
    }
    return 0;
}

namespace {

// An abstract socket name: the kernel drops it with the last descriptor, so
// a crashed agent leaves nothing stale behind, and it needs no writable
// folder (a foreground run as an ordinary user meets the root service). Such
// names belong to the network namespace, which is where an agent's identity
// lives too.
std::string lockName(const std::string& serviceName) { return "kestrune-agent/" + serviceName; }

sockaddr_un lockAddress(const std::string& serviceName, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = lockName(serviceName);
    const std::size_t size = std::min(name.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, name.data(), size);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
    return address;
}

// The inode of the socket bound to `name` in this network namespace, from
// /proc/net/unix (readable by every user); 0 when none is.
unsigned long boundInode(const std::string& name) {
    std::ifstream table("/proc/net/unix");
    return inodeBoundTo(table, name);
}

struct Holder {
    bool bound = false;
    pid_t pid = 0; // 0: bound by a process this user cannot look into
    uid_t uid = 0;
};

// Who holds the name: the process with the socket's inode among its
// descriptors. Another user's processes are closed to an ordinary user, so
// only root always finds the holder.
Holder findHolder(const std::string& serviceName) {
    Holder holder;
    const unsigned long inode = boundInode(lockName(serviceName));
    if (inode == 0) {
        return holder;
    }
    holder.bound = true;
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pidText = process.path().filename().string();
        if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code fdError;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            if (std::filesystem::read_symlink(fd.path(), linkError).string() == target) {
                struct stat info {};
                if (::stat(process.path().c_str(), &info) == 0) {
                    holder.pid = static_cast<pid_t>(std::stoul(pidText));
                    holder.uid = info.st_uid;
                    return holder;
                }
            }
        }
    }
    return holder;
}

} // namespace

struct InstanceLock::Held {
    os::UniqueFd fd;
};

InstanceLock::InstanceLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

base::Result<InstanceLock> InstanceLock::acquire(const std::string& serviceName) {
    auto held = std::make_unique<Held>();
    held->fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!held->fd) {
        return base::Error{std::string("cannot check for another agent: ") + std::strerror(errno)};
    }
    socklen_t length = 0;
    const sockaddr_un address = lockAddress(serviceName, length);
    if (::bind(held->fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        if (errno != EADDRINUSE) {
            return base::Error{std::string("cannot check for another agent: ") + std::strerror(errno)};
        }
        // Only an agent of this user or of root counts: another user could
        // take the name first to keep the service from starting, and is
        // ignored (this agent then runs without the name). A holder this
        // user cannot look into belongs to another user: root's service as
        // far as an ordinary user can tell.
        const Holder holder = findHolder(serviceName);
        if (holder.pid != 0 && holder.uid != 0 && holder.uid != ::geteuid()) {
            return InstanceLock(nullptr);
        }
        return base::Error{"another agent is running on this host" +
                           (holder.pid != 0 ? " (process " + std::to_string(holder.pid) + ")" : std::string()) +
                           ": stop it first"};
    }
    return InstanceLock(std::move(held));
}

std::optional<unsigned long> runningAgent(const std::string& serviceName) {
    const Holder holder = findHolder(serviceName);
    if (!holder.bound) {
        return std::nullopt;
    }
    return static_cast<unsigned long>(holder.pid);
}

} // namespace kestrune::service
