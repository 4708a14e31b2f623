/*
 * Runs a peer as a forked child process, polls it with waitpid, and ends it with SIGTERM, then
 * SIGKILL if it is still running after three seconds.
 */
#include "testing/peer_process.h"

#include <chrono>
#include <csignal>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace kestrune::testing {
namespace {

class LinuxProcess final : public Peer::Process {
public:
    explicit LinuxProcess(pid_t pid) : pid_(pid) {}
    ~LinuxProcess() override { terminate(); }

    bool alive() override { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    void terminate() override {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline) {
            // Nonzero means the child was reaped or can't be waited for. Either way pid_ is
            // cleared, so the destructor's second terminate() does nothing.
            if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_;
};

} // namespace

std::unique_ptr<Peer::Process> Peer::Process::spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) {
        // The pointers borrow from argv, which stays alive until execv replaces the child's image.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    // execv needs a null pointer to end the list.
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return nullptr;
    }
    if (pid == 0) {
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return std::make_unique<LinuxProcess>(pid);
}

} // namespace kestrune::testing
