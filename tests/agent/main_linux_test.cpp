// The agent executable as an operator runs it: command words, install and
// uninstall against a scratch root, and a stop while the session is live.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/check_in_flight.h"
#include "platform/websocket_test_peer.h"
#include "testing/http_target.h"
#include "testing/paths.h"
#include "testing/peer.h"

namespace kestrune::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class Agent {
public:
    Agent(std::vector<std::string> args, std::map<std::string, std::string> env,
          const std::string& exe = KESTRUNE_AGENT_EXE)
        : dir_(testing::makeTempDir()) {
        std::vector<std::string> argv{exe};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> envp{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        for (const auto& [key, value] : env) {
            envp.push_back(key + "=" + value);
        }
        pid_ = fork();
        if (pid_ == 0) {
            const int out = ::open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            std::vector<char*> a;
            std::vector<char*> e;
            for (auto& s : argv) a.push_back(s.data());
            for (auto& s : envp) e.push_back(s.data());
            a.push_back(nullptr);
            e.push_back(nullptr);
            ::execve(a[0], a.data(), e.data());
            ::_exit(127);
        }
    }

    void signal(int number) { ::kill(pid_, number); }

    Outcome wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), testing::readFile(dir_ + "/out"),
                       testing::readFile(dir_ + "/err")};
    }

    std::string err() const { return testing::readFile(dir_ + "/err"); }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

Outcome runAgent(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return Agent(std::move(args), std::move(env)).wait();
}

bool endsWithLine(const std::string& text, const std::string& line) {
    return text.size() >= line.size() + 1 && text.compare(text.size() - line.size() - 1, line.size(), line) == 0 &&
           text.back() == '\n';
}

TEST(Main, UnknownCommandWordsAreFatal) {
    for (const char* word : {"Install", "run ", "foo", "UNINSTALL"}) {
        const Outcome outcome = runAgent({word, "install"});
        EXPECT_EQ(outcome.exitCode, 1) << word;
        EXPECT_TRUE(endsWithLine(outcome.err, std::string("unknown command: ") + word +
                                                  " (use: install, uninstall, run)"))
            << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
}

TEST(Main, AgentWithoutTokenEndsWithStatusOne) {
    for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"run"}}) {
        const Outcome outcome = runAgent(args, {{"AGENT_TOKEN", ""}});
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_TRUE(endsWithLine(outcome.err, "AGENT_TOKEN is required")) << outcome.err;
    }
}

class Install : public ::testing::Test {
protected:
    const std::string root = testing::makeTempDir();
    const fs::path unit = fs::path(root) / "etc/systemd/system/KestruneAgent.service";
    const fs::path wants = fs::path(root) / "etc/systemd/system/multi-user.target.wants/KestruneAgent.service";
    const fs::path envFile = fs::path(root) / "etc/kestrune-agent/KestruneAgent.env";

    void TearDown() override { fs::remove_all(root); }

    Outcome run(const std::string& word, std::map<std::string, std::string> env) {
        env["KESTRUNE_INSTALL_ROOT"] = root;
        return runAgent({word}, env);
    }
};

TEST_F(Install, WithoutTokenWritesNothing) {
    const Outcome outcome = run("install", {});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_TRUE(endsWithLine(outcome.err,
                             "AGENT_TOKEN env var is required for install. Set it before running install."));
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(Install, StoresSettingsPrivatelyAndRefusesASecondInstall) {
    Outcome outcome = run("install", {{"AGENT_TOKEN", "tok en\"1"}, {"BACKEND_WS_URL", ""}});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Service installed successfully.\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(fs::exists(unit));
    EXPECT_TRUE(fs::is_symlink(wants));
    const std::string unitText = testing::readFile(unit.string());
    EXPECT_NE(unitText.find("ExecStart=\"" KESTRUNE_AGENT_EXE "\"\n"), std::string::npos) << unitText;
    for (const char* line : {"NoNewPrivileges=yes\n", "ProtectSystem=strict\n", "ProtectHome=yes\n", "PrivateTmp=yes\n",
                             "CapabilityBoundingSet=CAP_NET_RAW CAP_DAC_READ_SEARCH\n", "LimitNOFILE=65536\n"}) {
        EXPECT_NE(unitText.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(testing::readFile(envFile.string()),
              "AGENT_TOKEN=\"tok en\\\"1\"\nBACKEND_WS_URL=\"ws://127.0.0.1:8080/agent/ws\"\n");
    struct stat info {};
    ASSERT_EQ(::stat(envFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the token is readable by root only";
    ASSERT_EQ(::stat(envFile.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    outcome = run("install", {{"AGENT_TOKEN", "second"}, {"BACKEND_WS_URL", "wss://backend.test/agent/ws"},
                              {"AGENT_SNMP_COMMUNITY", "private"}});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_TRUE(endsWithLine(outcome.err, "install: service KestruneAgent already exists")) << outcome.err;
    EXPECT_EQ(testing::readFile(envFile.string()),
              "AGENT_SNMP_COMMUNITY=\"private\"\nAGENT_TOKEN=\"second\"\nBACKEND_WS_URL=\"wss://backend.test/agent/ws\"\n")
        << "a repeated install replaces the stored settings";
    EXPECT_EQ(outcome.err.find("second"), std::string::npos) << "the token never reaches the log";
}

// The service runs the installed path as root at every boot: a binary that
// another user could replace is refused, and nothing is written.
TEST_F(Install, RefusesABinaryOthersCouldReplace) {
    const fs::path open = fs::path(root) / "open";
    fs::create_directories(open);
    fs::permissions(open, fs::perms::all);
    const fs::path copy = open / "kestrune-agent";
    fs::copy_file(KESTRUNE_AGENT_EXE, copy);
    const Outcome outcome =
        Agent({"install"}, {{"AGENT_TOKEN", "t"}, {"KESTRUNE_INSTALL_ROOT", root}}, copy.string()).wait();
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_NE(outcome.err.find(open.string() + " is writable by other users"), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_FALSE(fs::exists(envFile));
}

TEST_F(Install, UninstallRemovesEverythingOnce) {
    ASSERT_EQ(run("install", {{"AGENT_TOKEN", "t"}}).exitCode, 0);
    Outcome outcome = run("uninstall", {});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Service uninstalled successfully.\n");
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(wants)));
    EXPECT_FALSE(fs::exists(envFile));

    outcome = run("uninstall", {});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_TRUE(endsWithLine(outcome.err, "uninstall: service KestruneAgent is not installed")) << outcome.err;
}

TEST_F(Install, RefusesLineBreaksThatWouldAddVariables) {
    const Outcome outcome = run("install", {{"AGENT_TOKEN", "abc\nLD_PRELOAD=/tmp/x.so"}});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_EQ(outcome.err.find("abc"), std::string::npos);
}

// A stop while the session is live and an HTTP check waits on a silent
// server, as the service host (no command word) and the run word get it:
// SIGTERM or Ctrl+C end the process promptly with status 0, after the
// backend has received a goodbye (close frame 1001).
TEST(Main, StopsPromptlyAndSaysGoodbyeWhileConnectedWithACheckInFlight) {
    struct Case {
        std::vector<std::string> args;
        int signal;
    } cases[] = {{{}, SIGTERM}, {{"run"}, SIGINT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "service host" : "run");
        auto backend = testing::WsBackend::start({"--ip-echo", "203.0.113.9"});
        ASSERT_TRUE(backend);
        auto target = testing::HttpTarget::start();
        ASSERT_TRUE(target);
        Agent agent(c.args, {{"AGENT_TOKEN", "secret-token"},
                             {"BACKEND_WS_URL", backend->url()},
                             {"AGENT_IP_ECHO_URLS", backend->ipEchoURL()}});

        ASSERT_TRUE(backend->waitForCount("message", 1, 60s)) << "the hello never arrived: " << agent.err();
        ASSERT_TRUE(testing::startASilentHttpCheck(*backend, *target)) << "the check never started";

        const auto stopAt = std::chrono::steady_clock::now();
        agent.signal(c.signal);
        const Outcome outcome = agent.wait();
        const auto took = std::chrono::steady_clock::now() - stopAt;
        std::cout << "stop latency: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << " ms\n";
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_LT(took, 10s) << "a stop must never hang";
        EXPECT_EQ(outcome.err.find("secret-token"), std::string::npos);
        ASSERT_TRUE(backend->waitForCount("closed", 1));
        EXPECT_EQ(backend->events("closed").front().value("code", 0), 1001) << outcome.err;
    }
}

} // namespace
} // namespace kestrune::agent
