#include "os/process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/unique_fd.h"

extern char** environ;

namespace kestrune::os {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kCloseRangeCloexec = 1U << 2;

std::string errnoText(int error) { return std::strerror(error); }

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

// A started child in its own process group. Whatever way the run ends, the
// destructor kills the group and reaps the child, so no process and no
// zombie is left behind.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            killGroup();
            reap();
        }
    }

    void killGroup() const { ::kill(-pid_, SIGKILL); }

    // Waits for the child to end; its exit status, or -1 when it was killed.
    int reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        if (WIFEXITED(status)) {
            return WEXITSTATUS(status);
        }
        return -1;
    }

    // True when the child has ended, with its status in `code`.
    bool tryReap(int& code) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done != pid_) {
            return false;
        }
        pid_ = -1;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }

private:
    pid_t pid_;
};

// Everything the child needs, prepared before fork: after fork only
// async-signal-safe calls are allowed.
[[noreturn]] void execChild(const char* path, char* const* argv, char* const* envp, int devNull, int outFd,
                            int errorFd) {
    ::setpgid(0, 0);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
    // Descriptors other threads opened without close-on-exec stay ours; the
    // error pipe stays open until exec succeeds.
    ::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec);
    ::execve(path, argv, envp);
    const int error = errno;
    [[maybe_unused]] auto written = ::write(errorFd, &error, sizeof error);
    ::_exit(127);
}

} // namespace

base::Result<std::string> systemToolPath(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
        return base::Error{"system tool name \"" + std::string(name) + "\" is not a plain name"};
    }
    static constexpr std::array<const char*, 4> kDirectories{"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"};
    for (const char* directory : kDirectories) {
        std::string path = std::string(directory) + std::string(name);
        if (::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return base::Error{std::string(name) + ": not installed"};
}

base::Result<std::string> runProcess(const std::string& program, const std::vector<std::string>& args,
                                     const ProcessOptions& options) {
    if (program.empty() || program.front() != '/') {
        return base::Error{"run " + program + ": not an absolute path"};
    }
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;

    UniqueFd outRead, outWrite, errRead, errWrite, wakeRead, wakeWrite;
    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devNull.get() < 0 || !makePipe(outRead, outWrite) || !makePipe(errRead, errWrite) ||
        !makePipe(wakeRead, wakeWrite)) {
        return base::Error{"run " + program + ": " + errnoText(errno)};
    }
    ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(wakeWrite.get(), F_SETFL, O_NONBLOCK);

    std::vector<std::string> argvStorage;
    argvStorage.reserve(args.size() + 1);
    argvStorage.push_back(program);
    argvStorage.insert(argvStorage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argvStorage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        if (passedToChildren(variable.substr(0, variable.find('=')))) {
            envp.push_back(*entry);
        }
    }
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) {
        return base::Error{"run " + program + ": " + errnoText(errno)};
    }
    if (pid == 0) {
        execChild(program.c_str(), argv.data(), envp.data(), devNull.get(), outWrite.get(), errWrite.get());
    }
    // Set from both sides so a kill of the group never races the child's own
    // setpgid.
    ::setpgid(pid, pid);
    Child child(pid);
    outWrite.reset();
    errWrite.reset();

    int startError = 0;
    ssize_t got;
    while ((got = ::read(errRead.get(), &startError, sizeof startError)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof startError)) {
        child.reap();
        return base::Error{"run " + program + ": " + errnoText(startError)};
    }

    base::StopCallback wake(options.stop, [fd = wakeWrite.get()] {
        const char byte = 1;
        [[maybe_unused]] auto written = ::write(fd, &byte, 1);
    });

    std::string output;
    std::array<char, 4096> buffer;
    bool eof = false;
    while (true) {
        if (options.stop.stop_requested()) {
            child.killGroup();
            return base::Error{program + ": stopped"};
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            child.killGroup();
            return base::Error{program + ": killed after the time limit of " + std::to_string(options.timeout.count()) +
                               " ms"};
        }
        int code = 0;
        if (eof && child.tryReap(code)) {
            if (code != 0) {
                return base::Error{program + ": exit status " + std::to_string(code)};
            }
            return output;
        }
        // Once the output is closed the child is polled for its end.
        const int waitMs = static_cast<int>(std::min<long long>(left.count(), eof ? 10 : 1000));
        std::array<pollfd, 2> fds{pollfd{eof ? -1 : outRead.get(), POLLIN, 0}, pollfd{wakeRead.get(), POLLIN, 0}};
        const int ready = ::poll(fds.data(), fds.size(), waitMs);
        if (ready < 0 && errno != EINTR) {
            child.killGroup();
            return base::Error{"run " + program + ": " + errnoText(errno)};
        }
        if (!eof && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            while (true) {
                const ssize_t n = ::read(outRead.get(), buffer.data(), buffer.size());
                if (n > 0) {
                    output.append(buffer.data(), static_cast<std::size_t>(n));
                    if (output.size() > options.outputLimit) {
                        child.killGroup();
                        return base::Error{outputLimitError(program, options.outputLimit)};
                    }
                    continue;
                }
                if (n == 0) {
                    eof = true;
                } else if (errno == EINTR) {
                    continue;
                } else if (errno != EAGAIN) {
                    eof = true;
                }
                break;
            }
        }
    }
}

} // namespace kestrune::os
