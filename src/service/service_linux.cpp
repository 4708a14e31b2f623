#include "service/service.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "service/env_file_linux.h"
#include "service/instance_lock.h"
#include "os/process.h"
#include "service/systemd_unit.h"

namespace kestrune::service {
namespace {

namespace fs = std::filesystem;

struct Paths {
    // Everything is written below this root (ServiceRegistration::installRoot).
    fs::path root;
    fs::path unit;
    fs::path wants;
    fs::path envDir;
    fs::path envFile;
};

Paths pathsFor(const ServiceRegistration& registration) {
    const fs::path root(registration.installRoot.empty() ? std::string("/") : registration.installRoot);
    const std::string& name = registration.name;
    return Paths{root, root / "etc/systemd/system" / (name + ".service"),
                 root / "etc/systemd/system/multi-user.target.wants" / (name + ".service"), root / "etc/kestrune-agent",
                 root / "etc/kestrune-agent" / (name + ".env")};
}

base::Status writeEnvironment(const Paths& paths, const std::map<std::string, std::string>& environment) {
    std::error_code error;
    fs::create_directories(paths.envDir, error);
    if (error || ::chmod(paths.envDir.c_str(), 0700) != 0) {
        return base::Error{"failed creating env var registry key, err = " +
                           (error ? error.message() : std::string("cannot restrict ") + paths.envDir.string())};
    }
    std::string content;
    for (const auto& [key, value] : environment) {
        auto quoted = quoteEnvValue(value);
        if (!quoted) {
            return base::Error{"failed setting env var registry key, err = " + key + ": " + quoted.error()};
        }
        content += key + "=" + *quoted + "\n";
    }
    // Created with owner-only rights before the token is written into it.
    const fs::path temporary = paths.envFile.string() + ".tmp";
    const mode_t previous = ::umask(0077);
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    ::umask(previous);
    if (!out || ::chmod(temporary.c_str(), 0600) != 0) {
        return base::Error{"failed setting env var registry key, err = cannot write " + temporary.string()};
    }
    out << content;
    out.close();
    if (!out) {
        return base::Error{"failed closing env var registry key, err = cannot write " + temporary.string()};
    }
    fs::rename(temporary, paths.envFile, error);
    if (error) {
        return base::Error{"failed closing env var registry key, err = " + error.message()};
    }
    return {};
}

std::string executablePath() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string("/usr/local/bin/kestrune-agent") : self.string();
}

// A path as one ExecStart word: quoted, with the characters systemd treats
// specially in it escaped (backslash and quote, '%' specifiers, '$' variables).
std::string execWord(const std::string& path) {
    std::string out = "\"";
    for (const char c : path) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
        } else if (c == '%' || c == '$') {
            out.push_back(c);
        }
        out.push_back(c);
    }
    return out + "\"";
}

// The service runs this binary as root at every boot: it, and every folder
// above it, must be beyond the reach of other users. A folder others may
// write is acceptable only with the sticky bit (as /tmp has), where they
// cannot replace what they do not own.
base::Status checkOnlyRootCanReplace(const fs::path& binary) {
    const uid_t self = ::geteuid();
    for (fs::path path = binary;; path = path.parent_path()) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            return base::Error{"cannot check " + path.string()};
        }
        if (info.st_uid != 0 && info.st_uid != self) {
            return base::Error{path.string() + " belongs to another user: copy the agent to a folder only root can "
                                               "write (such as /usr/local/sbin) and install from there"};
        }
        const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (othersWrite && !(S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0)) {
            return base::Error{path.string() + " is writable by other users: copy the agent to a folder only root "
                                               "can write (such as /usr/local/sbin) and install from there"};
        }
        if (path == path.root_path() || path.parent_path() == path) {
            return {};
        }
    }
}

// The unit is packaging/KestruneAgent.service.in, which the packages ship
// too; only the binary's path and the environment file's are filled in here.
std::string unitText(const Paths& paths) {
    const fs::path envInSystem = fs::path("/") / paths.envFile.lexically_relative(paths.root);
    std::string text = kSystemdUnitTemplate;
    const auto fill = [&text](std::string_view placeholder, const std::string& value) {
        if (const std::size_t at = text.find(placeholder); at != std::string::npos) {
            text.replace(at, placeholder.size(), value);
        }
    };
    // The environment file first: the binary's path is the one that could
    // contain anything.
    fill("@ENVIRONMENT_FILE@", envInSystem.string());
    fill("@EXEC_START@", execWord(executablePath()));
    return text;
}

} // namespace

base::Result<std::optional<std::map<std::string, std::string>>>
installedEnvironment(const ServiceRegistration& registration) {
    const Paths paths = pathsFor(registration);
    if (!fs::exists(paths.unit)) {
        return std::optional<std::map<std::string, std::string>>();
    }
    std::ifstream in(paths.envFile, std::ios::binary);
    if (!in) {
        return std::optional<std::map<std::string, std::string>>(std::map<std::string, std::string>{});
    }
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::optional<std::map<std::string, std::string>>(parseEnvironment(content));
}

base::Result<InstallOutcome> installService(const ServiceRegistration& registration) {
    const Paths paths = pathsFor(registration);
    if (base::Status safe = checkOnlyRootCanReplace(executablePath()); !safe) {
        return base::Error{safe.error()};
    }
    const bool existed = fs::exists(paths.unit);
    // Both files are written whole to a temporary name and renamed over
    // the old ones: a failure midway leaves the previous install intact.
    if (base::Status written = writeEnvironment(paths, registration.environment); !written) {
        return base::Error{written.error()};
    }
    std::error_code error;
    fs::create_directories(paths.unit.parent_path(), error);
    const fs::path temporary = paths.unit.string() + ".tmp";
    std::ofstream unit(temporary, std::ios::binary | std::ios::trunc);
    unit << unitText(paths);
    unit.close();
    if (!unit) {
        fs::remove(temporary, error);
        return base::Error{"cannot write " + paths.unit.string()};
    }
    fs::rename(temporary, paths.unit, error);
    if (error) {
        fs::remove(temporary, error);
        return base::Error{"cannot write " + paths.unit.string() + ": " + error.message()};
    }
    // What `systemctl enable` does, without needing a running systemd.
    fs::create_directories(paths.wants.parent_path(), error);
    fs::remove(paths.wants, error);
    fs::create_symlink(fs::path("/etc/systemd/system") / paths.unit.filename(), paths.wants, error);
    if (error) {
        if (!existed) {
            fs::remove(paths.unit, error);
            fs::remove(paths.envFile, error);
        }
        return base::Error{"cannot enable " + paths.unit.string()};
    }
    if (!existed) {
        return InstallOutcome::installed;
    }
    // A running service takes the new unit and settings only when systemd
    // reloads and restarts it; try-restart leaves a stopped one stopped.
    if (paths.root == fs::path("/") && fs::exists("/run/systemd/system")) {
        (void)os::runSystemTool("systemctl", {"daemon-reload"});
        if (auto restarted = os::runSystemTool("systemctl", {"try-restart", registration.name + ".service"});
            !restarted) {
            return base::Error{"updated, but the service did not restart: " + restarted.error()};
        }
    }
    return InstallOutcome::updated;
}

base::Result<ServiceState> queryService(const ServiceRegistration& registration) {
    ServiceState state;
    state.installed = fs::exists(pathsFor(registration).unit);
    if (state.installed) {
        std::ifstream unit(pathsFor(registration).unit, std::ios::binary);
        for (std::string line; std::getline(unit, line);) {
            if (line.rfind("ExecStart=\"", 0) == 0) {
                const std::size_t close = line.find('"', 11);
                state.binaryPath = line.substr(11, close == std::string::npos ? std::string::npos : close - 11);
            }
        }
    }
    const auto agent = runningAgent(registration.name);
    state.running = agent.has_value();
    state.processId = agent.value_or(0);
    return state;
}

base::Status uninstallService(const ServiceRegistration& registration) {
    const Paths paths = pathsFor(registration);
    if (!fs::exists(paths.unit)) {
        return base::Error{"service " + registration.name + " is not installed"};
    }
    std::error_code error;
    fs::remove(paths.wants, error);
    fs::remove(paths.envFile, error);
    if (!fs::remove(paths.unit, error) || error) {
        return base::Error{"cannot remove " + paths.unit.string() + ": " + error.message()};
    }
    return {};
}

base::Status runService(const ServiceRegistration&, const std::function<void()>& start,
                        const std::function<void()>& stop) {
    return runInForeground(start, stop);
}

base::Status runInForeground(const std::function<void()>& start, const std::function<void()>& stop) {
    // Blocked before any agent thread exists, so every thread inherits the
    // mask and the signals arrive only here.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    start();
    int received = 0;
    sigwait(&signals, &received);
    stop();
    return {};
}

void exitProcess(int code) {
    std::fflush(stdout);
    std::_Exit(code);
}

} // namespace kestrune::service
