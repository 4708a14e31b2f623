// The agent executable as an operator runs it: command words, install and
// uninstall against a scratch root, and a stop while the session is live.

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/check_in_flight.h"
#include "testing/eventually.h"
#include "testing/websocket_test_peer.h"
#include "testing/http_target.h"
#include "testing/paths.h"
#include "testing/peer.h"
#include "version.h"

namespace kestrune::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What an ended process leaves behind. An exitCode above 128 can mean death by a signal; see
// Agent::wait.
struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// The user nobody: what an ordinary user may see.
constexpr uid_t kNobody = 65534;

// An environment value the child replaces: JOURNAL_STREAM=kJournalStream
// becomes its standard error's "device:inode", as systemd sets it.
constexpr const char* kJournalStream = "(standard error)";

// One agent process. The constructor forks and starts it with its output going to files in a
// temporary directory, so a test can read err() while it runs and no full pipe can block it. A
// long-running agent has to be stopped with signal() and then reaped with wait(); the destructor
// does neither.
class Agent {
public:
    Agent(std::vector<std::string> args, std::map<std::string, std::string> env,
          const std::string& exe = KESTRUNE_AGENT_EXE, std::optional<uid_t> runAs = std::nullopt,
          const std::optional<std::string>& input = std::nullopt)
        : dir_(testing::makeTempDir()) {
        // Written before the fork, so the child finds the whole input there and reads end of file
        // after its last byte.
        if (input) {
            std::ofstream(dir_ + "/in") << *input;
        }
        std::vector<std::string> argv{exe};
        argv.insert(argv.end(), args.begin(), args.end());
        // The environment is built from nothing, so a token or proxy set in the shell that runs
        // the tests does not reach the agent.
        std::vector<std::string> envp{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        // Tests run agents side by side: each holds a one-agent lock of its
        // own unless the test names the one to share.
        static std::atomic<int> agents{0};
        // emplace leaves a name the test already gave untouched, which is how two agents are made
        // to share one lock. Otherwise the process id and the counter make it unique, as in
        // test-4321-0 and then test-4321-1.
        env.emplace("KESTRUNE_INSTANCE_NAME", "test-" + std::to_string(::getpid()) + "-" + std::to_string(agents++));
        for (const auto& [key, value] : env) {
            envp.push_back(key + "=" + value);
        }
        pid_ = fork();
        if (pid_ == 0) {
            // Opened before the change of user below: the files are private to the user running
            // the tests, but a descriptor already open stays usable after the child becomes
            // someone else.
            const int out = ::open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (input) {
                ::dup2(::open((dir_ + "/in").c_str(), O_RDONLY), 0);
            }
            // The device and inode can be filled in only here, once descriptor 2 is the err file.
            // With device 2049 and inode 77 the entry becomes "JOURNAL_STREAM=2049:77".
            for (auto& entry : envp) {
                if (entry == std::string("JOURNAL_STREAM=") + kJournalStream) {
                    struct stat info {};
                    ::fstat(2, &info);
                    entry = "JOURNAL_STREAM=" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
                }
            }
            // The group goes first, because after setuid the process may no longer have the right
            // to change it. Changing to another user needs tests run as root; status 126 marks a
            // failure here and 127 a failed execve.
            if (runAs && (::setgid(*runAs) != 0 || ::setuid(*runAs) != 0)) {
                ::_exit(126);
            }
            // execve wants arrays of pointers that end in null. They point into argv and envp, so
            // they are taken only after the loop above has rewritten its entry, which could move
            // that string's storage.
            std::vector<char*> a;
            std::vector<char*> e;
            for (auto& s : argv)
                a.push_back(s.data());
            for (auto& s : envp)
                e.push_back(s.data());
            a.push_back(nullptr);
            e.push_back(nullptr);
            ::execve(a[0], a.data(), e.data());
            ::_exit(127);
        }
    }

    void signal(int number) { ::kill(pid_, number); }
    pid_t pid() const { return pid_; }

    // Blocks without a time limit until the process ends, and reads the files only then, so the
    // output is complete. An end by signal becomes 128 plus its number, so SIGKILL gives 137. Call
    // it once: the process id is given up when the child is reaped.
    Outcome wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                       testing::readFile(dir_ + "/out"), testing::readFile(dir_ + "/err")};
    }

    // What has been written so far; usable while the agent still runs, mostly to explain a failed
    // assertion.
    std::string err() const { return testing::readFile(dir_ + "/err"); }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

// For commands that end by themselves; one that keeps running would block here.
Outcome runAgent(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return Agent(std::move(args), std::move(env)).wait();
}

// Matches only the end, so a prefix such as a log level may stand before the line. For "<3>boom\n"
// and "boom" the comparison starts at 8 - 4 - 1 = 3. The size check comes first because it keeps
// that subtraction from wrapping and guarantees that back() has a character.
bool endsWithLine(const std::string& text, const std::string& line) {
    return text.size() >= line.size() + 1 && text.compare(text.size() - line.size() - 1, line.size(), line) == 0 &&
           text.back() == '\n';
}

TEST(Main, UnknownCommandWordsAreFatal) {
    // Near misses in case and trailing space show that words are matched exactly. The "install"
    // after each one must not be picked up as the command.
    for (const char* word : {"Install", "run ", "foo", "UNINSTALL"}) {
        const Outcome outcome = runAgent({word, "install"});
        EXPECT_EQ(outcome.exitCode, 1) << word;
        EXPECT_TRUE(
            endsWithLine(outcome.err, std::string("unknown command: ") + word + " (use: install, uninstall, run)"))
            << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
}

TEST(Main, HelpVersionAndStatusAnswerOnStandardOutput) {
    for (const char* word : {"help", "--help", "-h", "/?"}) {
        const Outcome outcome = runAgent({word});
        EXPECT_EQ(outcome.exitCode, 0) << word;
        // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
        EXPECT_EQ(outcome.out.rfind("usage: kestrune-agent [command]\n", 0), 0u) << outcome.out;
        EXPECT_EQ(outcome.err, "");
    }
    const Outcome version = runAgent({"version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind(std::string("kestrune-agent ") + kAgentVersion + " (build ", 0), 0u) << version.out;

    const std::string root = testing::makeTempDir();
    // The scratch root hides a service installed on the host, and the instance name runAgent makes
    // up hides an agent running there. Both are needed for the exact output below.
    const Outcome status = runAgent({"status"}, {{"KESTRUNE_INSTALL_ROOT", root}});
    EXPECT_EQ(status.exitCode, 3) << "no agent runs";
    EXPECT_EQ(status.out, "service KestruneAgent: not installed\nagent: not running\n");
    fs::remove_all(root);
}

TEST(Main, AgentWithoutTokenEndsWithStatusOne) {
    // No command word and "run" must fail alike. The token is set but empty, which counts as not
    // given.
    for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"run"}}) {
        const Outcome outcome = runAgent(args, {{"AGENT_TOKEN", ""}});
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_TRUE(endsWithLine(outcome.err, "AGENT_TOKEN is required")) << outcome.err;
    }
}

// Gives each test a scratch directory in place of the file system root, so installs touch nothing
// on the host. run() covers a bare command word; tests that pass options or another binary set
// KESTRUNE_INSTALL_ROOT themselves.
class Install : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are built from it, and members are initialised
    // in the order they are declared.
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
    EXPECT_TRUE(
        endsWithLine(outcome.err, "AGENT_TOKEN env var is required for install. Set it before running install."));
    // An empty root shows that the token is checked before even a directory is created.
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(Install, StoresSettingsPrivatelyAndASecondInstallUpdatesThem) {
    // The quote inside the token tests the escaping: tok"en1 has to be stored as "tok\"en1". The
    // empty URL counts as not given, so the default one is stored.
    Outcome outcome = run("install", {{"AGENT_TOKEN", "tok\"en1"}, {"BACKEND_WS_URL", ""}});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Service installed successfully.\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(fs::exists(unit));
    EXPECT_TRUE(fs::is_symlink(wants));
    const std::string unitText = testing::readFile(unit.string());
    // The path is quoted in the unit because systemd splits ExecStart at white space.
    EXPECT_NE(unitText.find("ExecStart=\"" KESTRUNE_AGENT_EXE "\"\n"), std::string::npos) << unitText;
    for (const char* line : {"NoNewPrivileges=yes\n", "ProtectSystem=strict\n", "ProtectHome=yes\n", "PrivateTmp=yes\n",
                             "CapabilityBoundingSet=CAP_NET_RAW CAP_DAC_READ_SEARCH\n", "LimitNOFILE=65536\n"}) {
        EXPECT_NE(unitText.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(testing::readFile(envFile.string()),
              "AGENT_TOKEN=\"tok\\\"en1\"\nBACKEND_WS_URL=\"ws://127.0.0.1:8080/agent/ws\"\n");
    struct stat info {};
    ASSERT_EQ(::stat(envFile.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds and leaves only the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the token is readable by root only";
    ASSERT_EQ(::stat(envFile.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Over the installed service: what is given replaces (an option before
    // its variable), the rest keeps its stored value.
    outcome = runAgent({"install", "--token=second", "--snmp-community=private",
                        "--no-proxy=", "--ssl-cert-file=/etc/kestrune-agent/ca.pem"},
                       {{"AGENT_TOKEN", "ignored"}, {"KESTRUNE_INSTALL_ROOT", root}});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Service updated successfully.\n");
    // The URL was not given this time and keeps its stored value, the option's token wins over the
    // environment's, and the empty --no-proxy= leaves no line at all. The comparison is exact, so
    // the order of the variables is checked too.
    EXPECT_EQ(
        testing::readFile(envFile.string()),
        "AGENT_SNMP_COMMUNITY=\"private\"\nAGENT_TOKEN=\"second\"\nBACKEND_WS_URL=\"ws://127.0.0.1:8080/agent/ws\"\n"
        "SSL_CERT_FILE=\"/etc/kestrune-agent/ca.pem\"\n");
    EXPECT_TRUE(fs::exists(unit));

    outcome = runAgent({"install", "--tokn=third"}, {{"KESTRUNE_INSTALL_ROOT", root}});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_TRUE(endsWithLine(outcome.err, "install: unknown option --tokn (see kestrune-agent help)")) << outcome.err;
    EXPECT_EQ(outcome.err.find("third"), std::string::npos) << "a mistyped option's value may be the token";
    EXPECT_NE(testing::readFile(envFile.string()).find("second"), std::string::npos) << "nothing changed";
}

// The service runs the installed path as root at every boot: a binary that
// another user could replace is refused, and nothing is written.
TEST_F(Install, RefusesABinaryOthersCouldReplace) {
    const fs::path open = fs::path(root) / "open";
    fs::create_directories(open);
    // The directory is opened up rather than the file, since write access to a directory is enough
    // to swap the files in it. The refusal has to name the directory.
    fs::permissions(open, fs::perms::all);
    const fs::path copy = open / "kestrune-agent";
    fs::copy_file(KESTRUNE_AGENT_EXE, copy);
    // Built directly, because runAgent would start the built binary and not this copy.
    const Outcome outcome =
        Agent({"install"}, {{"AGENT_TOKEN", "t"}, {"KESTRUNE_INSTALL_ROOT", root}}, copy.string()).wait();
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_NE(outcome.err.find(open.string() + " is writable by other users"), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_FALSE(fs::exists(envFile));
}

TEST_F(Install, UninstallRemovesEverythingOnce) {
    // An assertion that ends the test, since nothing after it means anything without an installed
    // service.
    ASSERT_EQ(run("install", {{"AGENT_TOKEN", "t"}}).exitCode, 0);
    Outcome outcome = run("uninstall", {});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Service uninstalled successfully.\n");
    EXPECT_FALSE(fs::exists(unit));
    // symlink_status looks at the link itself. Once the unit is gone, fs::exists would follow a
    // leftover link to nothing and report false, and the leftover would go unnoticed.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(wants)));
    EXPECT_FALSE(fs::exists(envFile));

    outcome = run("uninstall", {});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_TRUE(endsWithLine(outcome.err, "uninstall: service KestruneAgent is not installed")) << outcome.err;
}

TEST_F(Install, RefusesLineBreaksThatWouldAddVariables) {
    // The environment file holds one variable a line, so a token with a line break would put
    // LD_PRELOAD into the service's environment as a second entry.
    const Outcome outcome = run("install", {{"AGENT_TOKEN", "abc\nLD_PRELOAD=/tmp/x.so"}});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_FALSE(fs::exists(unit));
    // The refusal must not repeat any of the token, not even the part before the break.
    EXPECT_EQ(outcome.err.find("abc"), std::string::npos);
}

// A hostile backend, end to end: it floods inventory requests, sends a message
// over the agent's cap, then drops every connection right after the hello.
// The agent stays up with a bounded number of threads, its checks go on and
// reports still come, the message over the cap ends that connection (1009)
// and a new hello follows, and the drops bring hellos ever more slowly.
std::size_t threadsOf(pid_t pid) {
    std::istringstream status(testing::readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            // The line reads like "Threads:\t12". The label is 8 characters long and stoul skips
            // the tab after it.
            return std::stoul(line.substr(8));
        }
    }
    // Reached when the process is gone or has no such line. Zero is harmless to a caller that
    // looks for the maximum.
    return 0;
}

// The agent, connected to a scripted backend, past its hello.
struct HostileSetup {
    // The address the echo service reports belongs to a range reserved for documentation.
    std::unique_ptr<testing::WsBackend> backend = testing::WsBackend::start({"--ip-echo", "203.0.113.9"});
    std::unique_ptr<Agent> agent;

    HostileSetup() {
        if (backend) {
            agent = std::make_unique<Agent>(
                std::vector<std::string>{"run"},
                std::map<std::string, std::string>{{"AGENT_TOKEN", "t"},
                                                   {"BACKEND_WS_URL", backend->url()},
                                                   {"AGENT_IP_ECHO_URLS", backend->ipEchoURL()}});
        }
    }
    ~HostileSetup() {
        // Runs before the members are destroyed, so the agent is stopped and reaped while its
        // backend still exists, also when an assertion left the test early.
        if (agent) {
            agent->signal(SIGTERM);
            (void)agent->wait();
        }
    }
    // Counts every message since the backend started, by searching for the text "type":"hello" and
    // the like. It relies on JSON written without a space after the colon.
    std::size_t countOf(const std::string& type) const {
        std::size_t n = 0;
        for (const auto& text : backend->messages()) {
            n += text.find("\"type\":\"" + type + "\"") != std::string::npos ? 1 : 0;
        }
        return n;
    }
    // The predicate ignores the event passed to it and recounts everything, so `count` is a total
    // since the start: a wait for 2 hellos is met by the second one ever, not by two more.
    bool waitForMessages(const std::string& type, std::size_t count, std::chrono::seconds within) const {
        return backend->waitFor(
            "message", [&](const auto&) { return countOf(type) >= count; }, within);
    }
};

TEST(HostileBackend, AFloodOfInventoryRequestsLeavesThreadsBoundedAndChecksGoingOn) {
    HostileSetup setup;
    ASSERT_TRUE(setup.backend);
    auto target = testing::HttpTarget::start();
    ASSERT_TRUE(target);
    // The hello marks a live session, so the assignment is sent only after it.
    ASSERT_TRUE(setup.waitForMessages("hello", 1, 60s)) << setup.agent->err();
    const nlohmann::json assignment = {{"assignmentId", "web"},
                                       {"targetId", "t"},
                                       {"intervalSec", 10},
                                       {"targetType", "http"},
                                       {"config", {{"url", target->url("/")}}}};
    setup.backend->command({{"send", nlohmann::json{{"type", "config"}, {"assignments", {assignment}}}.dump()}});
    // One result before the flood proves that the check works, so a lack of results later would
    // point to the flood.
    ASSERT_TRUE(setup.waitForMessages("results", 1, 30s));

    setup.backend->command({{"send", R"({"type":"system_info_request"})"}, {"times", 500}});
    std::size_t mostThreads = 0;
    // Samples the thread count every 50 ms for 3 seconds, about 60 times, and keeps the highest
    // value seen.
    const auto flooded = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - flooded < 3s) {
        mostThreads = std::max(mostThreads, threadsOf(setup.agent->pid()));
        std::this_thread::sleep_for(50ms);
    }
    // The count includes the result from before the flood, so 2 asks for at least one more. With a
    // check every 10 seconds, 30 seconds leave room for it.
    ASSERT_TRUE(setup.waitForMessages("results", 2, 30s)) << "the checks go on through the flood";
    const std::size_t reports = setup.countOf("system_info_report");
    EXPECT_GE(reports, 1u) << "reports still come";
    EXPECT_LT(reports, 500u) << "requests that wait share a report";
    EXPECT_LT(mostThreads, 40u) << "threads stay bounded";
    // Signal 0 delivers nothing; kill only reports whether the process id exists.
    EXPECT_EQ(::kill(setup.agent->pid(), 0), 0) << "still running";
}

TEST(HostileBackend, AMessageOverTheCapEndsOnlyThatConnectionAndDropsSlowTheHellos) {
    HostileSetup setup;
    ASSERT_TRUE(setup.backend);
    ASSERT_TRUE(setup.waitForMessages("hello", 1, 60s)) << setup.agent->err();

    // 40 << 20 is 41,943,040, a size meant to lie over the agent's cap.
    setup.backend->command({{"send_big", 40 << 20}});
    ASSERT_TRUE(setup.backend->waitForCount("closed", 1, 30s));
    // 1009 is the WebSocket close code for a message too big to process.
    EXPECT_EQ(setup.backend->events("closed").front().value("code", 0), 1009);
    ASSERT_TRUE(setup.waitForMessages("hello", 2, 30s)) << "a new hello follows";

    // From now on every connection is dropped once its hello came.
    setup.backend->command({{"drop_after_hello", true}});
    // Sent after drop_after_hello, so the connection that replaces this one already falls under
    // the new rule.
    setup.backend->command({{"drop", true}});
    // The five are the first, ended by the big message; the second, ended by the drop above; the
    // third and fourth, dropped after their hellos; and the fifth, whose time closes the last gap.
    ASSERT_TRUE(setup.backend->waitForCount("connect", 5, 40s)) << "it keeps dialling";
    std::vector<double> dialled;
    for (const auto& event : setup.backend->events("connect")) {
        dialled.push_back(event.value("t", 0.0));
    }
    // Connection 3 is the first dropped straight after its hello; the gaps
    // after it hold the back-off's second and third delays.
    const double firstGap = dialled[3] - dialled[2];
    // Indexes count from 0, so this is the time between connections 4 and 5.
    const double lastGap = dialled[4] - dialled[3];
    EXPECT_GT(lastGap, firstGap) << "each drop lets the back-off grow: " << firstGap << " s, then " << lastGap << " s";
    EXPECT_EQ(::kill(setup.agent->pid(), 0), 0) << "still running";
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
        // Shared with the second agent and the status call below, which find this agent through
        // it. The process id keeps test runs side by side apart.
        const std::string instance = "stop-test-" + std::to_string(::getpid());
        Agent agent(c.args, {{"AGENT_TOKEN", "secret-token"},
                             {"BACKEND_WS_URL", backend->url()},
                             {"AGENT_IP_ECHO_URLS", backend->ipEchoURL()},
                             {"KESTRUNE_INSTANCE_NAME", instance},
                             {"JOURNAL_STREAM", kJournalStream}});

        ASSERT_TRUE(backend->waitForCount("message", 1, 60s)) << "the hello never arrived: " << agent.err();
        // Without this the stop could come before the check has begun, and the test would not show
        // that a waiting request fails to delay it.
        ASSERT_TRUE(testing::startASilentHttpCheck(*backend, *target)) << "the check never started";

        // A second agent beside it refuses to start and names it; status
        // finds it.
        const Outcome second = runAgent(
            {"run"},
            {{"AGENT_TOKEN", "other"}, {"BACKEND_WS_URL", backend->url()}, {"KESTRUNE_INSTANCE_NAME", instance}});
        EXPECT_EQ(second.exitCode, 1);
        EXPECT_TRUE(endsWithLine(second.err, "another agent is running on this host (process " +
                                                 std::to_string(agent.pid()) + "): stop it first"))
            << second.err;
        const Outcome status = runAgent(
            {"status"}, {{"KESTRUNE_INSTALL_ROOT", testing::makeTempDir()}, {"KESTRUNE_INSTANCE_NAME", instance}});
        EXPECT_EQ(status.exitCode, 0);
        EXPECT_NE(status.out.find("agent: running, process " + std::to_string(agent.pid())), std::string::npos)
            << status.out;

        // The time runs from just before the signal until the process has been reaped, so it
        // covers the goodbye and the whole shutdown.
        const auto stopAt = std::chrono::steady_clock::now();
        agent.signal(c.signal);
        const Outcome outcome = agent.wait();
        const auto took = std::chrono::steady_clock::now() - stopAt;
        std::cout << "stop latency: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_LT(took, 10s) << "a stop must never hang";
        EXPECT_EQ(outcome.err.find("secret-token"), std::string::npos);
        // An orderly stop is no failure: the journal sees no error line.
        std::istringstream lines(outcome.err);
        // <6> and <7> are the journal's prefixes for information and debug. They appear because
        // JOURNAL_STREAM was made to match the agent's standard error.
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(line.rfind("<6>", 0) == 0 || line.rfind("<7>", 0) == 0) << line;
        }
        EXPECT_EQ(outcome.err.find("read error"), std::string::npos) << outcome.err;
        // The process has ended, but the backend's record of the close is written by another
        // process and may come a moment later.
        ASSERT_TRUE(backend->waitForCount("closed", 1));
        EXPECT_EQ(backend->events("closed").front().value("code", 0), 1001) << outcome.err;
    }
}

// Every setting that could leave a service unable to connect is refused
// before it replaces the stored one; the message names the setting and
// never shows a value.
TEST_F(Install, RefusesBadSettingsAndKeepsTheStoredOnes) {
    ASSERT_EQ(runAgent({"install", "--token=good-token", "--url=ws://127.0.0.1:9/agent/ws"},
                       {{"KESTRUNE_INSTALL_ROOT", root}})
                  .exitCode,
              0);
    // Kept as text, so that each refused case below can be compared with it byte for byte.
    const std::string stored = testing::readFile(envFile.string());
    // `fault` is the middle of the message; the loop adds the "install: " before it and the note
    // about the stored settings after it.
    struct Case {
        std::string option;
        std::string value;
        std::string fault;
    } cases[] = {
        {"--url=", "http://127.0.0.1:8080/agent/ws", "BACKEND_WS_URL must start with ws:// or wss://"},
        {"--url=", "ws//127.0.0.1:8080/agent/ws", "BACKEND_WS_URL must start with ws:// or wss://"},
        {"--url=", "10.99.0.2:8080", "BACKEND_WS_URL must start with ws:// or wss://"},
        {"--url=", "ws://127.0.0.1:99999/agent/ws", "BACKEND_WS_URL has a port out of range (1-65535)"},
        {"--url=", "ws://127.0.0.1:0/agent/ws", "BACKEND_WS_URL has a port out of range (1-65535)"},
        {"--url=", "ws://127.0.0.1:8080/agent/ws ", "BACKEND_WS_URL holds white space or a control character"},
        {"--url=", "ws:///agent/ws", "BACKEND_WS_URL has no valid host"},
        {"--url=", "wss://admin:pw@backend.example/agent/ws", "BACKEND_WS_URL must not hold user information (user@)"},
        {"--url=", "ws://127.0.0.1:/agent/ws", "BACKEND_WS_URL has a malformed host or port"},
        {"--token=", "new token", "AGENT_TOKEN holds white space or a control character"},
        {"--token=", "new-token\r", "AGENT_TOKEN holds white space or a control character"},
        {"--https-proxy=", "http://proxy.example:port", "HTTPS_PROXY is not a proxy URL (scheme://host:port)"},
        {"--http-proxy=", "ftp://proxy.example:3128",
         "HTTP_PROXY has a scheme a proxy does not speak (use http://, https:// or socks5://)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option + c.value);
        // Option and value form one argument, and no shell is involved, so a trailing space or
        // carriage return reaches the agent as written.
        const Outcome outcome = runAgent({"install", c.option + c.value}, {{"KESTRUNE_INSTALL_ROOT", root}});
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_TRUE(endsWithLine(outcome.err, "install: " + c.fault + "; the stored settings are unchanged"))
            << outcome.err;
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(testing::readFile(envFile.string()), stored);
        // The check above matches only the end of the text, so for a token all of it is searched.
        if (c.option == "--token=") {
            EXPECT_EQ(outcome.err.find(c.value), std::string::npos) << "the token is never shown";
        }
    }
}

// The installer's way: settings on standard input, none on the command line.
TEST_F(Install, TakesSettingsFromStandardInput) {
    const std::map<std::string, std::string> env{{"KESTRUNE_INSTALL_ROOT", root}};
    // The input ends its lines with \r\n, and the carriage return must not become part of a value:
    // the token is stored as from-stdin. The empty community leaves no line, and "a, b" shows that
    // NO_PROXY may hold a space, which a token may not.
    Outcome outcome = Agent({"install", "--settings-from-stdin"}, env, KESTRUNE_AGENT_EXE, std::nullopt,
                            "AGENT_TOKEN=from-stdin\r\nBACKEND_WS_URL=wss://backend.example/agent/ws\r\n"
                            "AGENT_SNMP_COMMUNITY=\r\nNO_PROXY=a, b\r\n")
                          .wait();
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(testing::readFile(envFile.string()),
              "AGENT_TOKEN=\"from-stdin\"\nBACKEND_WS_URL=\"wss://backend.example/agent/ws\"\nNO_PROXY=\"a, b\"\n");
    const std::string stored = testing::readFile(envFile.string());
    // The first input names a variable that is not a setting, the second has a token with a space.
    // Either one has to leave the whole file as it was.
    for (const char* input : {"AGENT_TOKEN=x\nLD_PRELOAD=/tmp/x.so\n", "AGENT_TOKEN=new token\n"}) {
        outcome = Agent({"install", "--settings-from-stdin"}, env, KESTRUNE_AGENT_EXE, std::nullopt, input).wait();
        EXPECT_EQ(outcome.exitCode, 1) << input;
        EXPECT_EQ(testing::readFile(envFile.string()), stored);
    }
    // A setting given in two ways is refused; neither source silently wins.
    outcome = Agent({"install", "--settings-from-stdin", "--token=again"}, env, KESTRUNE_AGENT_EXE, std::nullopt,
                    "AGENT_TOKEN=twice\n")
                  .wait();
    EXPECT_TRUE(endsWithLine(outcome.err, "install: AGENT_TOKEN given both as an option and on standard input"))
        << outcome.err;
}

// install --test dials the backend with the settings it would store and
// writes nothing unless the backend takes the hello.
TEST_F(Install, TestsTheBackendBeforeWritingAnything) {
    // `says` is the complete standard output for an accepted backend, but only a piece of the
    // error text for a refused one.
    struct Case {
        const char* name;
        std::vector<std::string> backendArgs;
        bool tls;
        bool accepted;
        std::string says; // in the outcome's text
    } cases[] = {
        {"revoked token", {"--reject", "401"}, false, false, "401"},
        {"expired certificate", {"--tls", "--expired"}, true, false, "certificate"},
        {"working backend", {}, false, true, "backend test: hello accepted\nService installed successfully.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = testing::WsBackend::start(c.backendArgs);
        ASSERT_TRUE(backend);
        std::map<std::string, std::string> env{{"KESTRUNE_INSTALL_ROOT", root}};
        // Trusting the backend's own CA leaves the expired date as the reason for the refusal, and
        // not an unknown issuer.
        if (c.tls) {
            env["SSL_CERT_FILE"] = backend->caFile();
        }
        const std::string url = c.tls ? backend->wssURL() : backend->url();
        const Outcome outcome = runAgent({"install", "--test", "--token=probe-token", "--url=" + url}, env);
        if (c.accepted) {
            EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
            EXPECT_EQ(outcome.out, c.says);
            EXPECT_TRUE(fs::exists(envFile));
            ASSERT_TRUE(backend->waitForCount("message", 1));
            // The test sends a real hello and then closes with 1000, a normal closure, unlike the
            // 1001 of an agent that is being stopped.
            EXPECT_NE(backend->events("message").front().value("data", "").find("\"type\":\"hello\""),
                      std::string::npos);
            ASSERT_TRUE(backend->waitForCount("closed", 1));
            EXPECT_EQ(backend->events("closed").front().value("code", 0), 1000);
            // Clears the root again, so a case added after this one would also start without
            // stored settings.
            ASSERT_EQ(runAgent({"uninstall"}, {{"KESTRUNE_INSTALL_ROOT", root}}).exitCode, 0);
        } else {
            EXPECT_EQ(outcome.exitCode, 1);
            // The message has to begin exactly at offset 20, behind the line's prefix, so no other
            // line may come before it.
            EXPECT_EQ(outcome.err.find("install: backend test: dial failed: "), 20u) << outcome.err;
            EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
            EXPECT_TRUE(endsWithLine(outcome.err, "; the stored settings are unchanged")) << outcome.err;
            EXPECT_FALSE(fs::exists(envFile));
            EXPECT_FALSE(fs::exists(unit));
        }
        std::cout << c.name << ": " << outcome.out << outcome.err;
        // Checks both streams and both outcomes, since a successful install must not show the
        // token either.
        EXPECT_EQ((outcome.out + outcome.err).find("probe-token"), std::string::npos);
    }
}

// status asks the running agent over its channel: connected, refused by the
// backend, and read by a user who is not root.
TEST(Status, ShowsTheSessionTheRunningAgentSees) {
    auto target = testing::HttpTarget::start();
    ASSERT_TRUE(target);
    const std::string installRoot = testing::makeTempDir();
    // The exit codes of status seen in this file: 0 when connected, 1 when an agent runs without a
    // session or may not be asked, 3 when none runs.
    struct Case {
        const char* name;
        std::vector<std::string> backendArgs;
        int exitCode;
        std::string line; // then the backend's URL and this
    } cases[] = {
        {"connected", {"--ip-echo", "203.0.113.9"}, 0, "session: connected to "},
        {"refused", {"--reject", "401", "--ip-echo", "203.0.113.9"}, 1, "session: not connected to "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = testing::WsBackend::start(c.backendArgs);
        ASSERT_TRUE(backend);
        const std::string instance = std::string("status-") + c.name + "-" + std::to_string(::getpid());
        // The token is also put into the URL's query, so the checks below show that status leaves
        // the query out and does not merely hide AGENT_TOKEN.
        Agent agent({"run"}, {{"AGENT_TOKEN", "status-token"},
                              {"BACKEND_WS_URL", backend->url() + "?token=status-token"},
                              {"AGENT_IP_ECHO_URLS", backend->ipEchoURL()},
                              {"KESTRUNE_INSTANCE_NAME", instance}});
        const std::map<std::string, std::string> statusEnv{{"KESTRUNE_INSTALL_ROOT", installRoot},
                                                           {"KESTRUNE_INSTANCE_NAME", instance}};
        const bool connected = c.exitCode == 0;
        // A refused agent does not get past the handshake, so there is no message to wait for and
        // no check to start.
        if (connected) {
            ASSERT_TRUE(backend->waitForCount("message", 1, 60s)) << agent.err();
            ASSERT_TRUE(testing::startASilentHttpCheck(*backend, *target)) << "the check never started";
        }
        // Lives outside the lambda so that the last attempt is still there for the failure text
        // and the checks that follow.
        Outcome status;
        // Runs the whole status command again until its text fits. A refused agent also has to
        // show its last error, which exists only after a first dial has failed.
        ASSERT_TRUE(testing::eventually(
            [&] {
                status = runAgent({"status"}, statusEnv);
                return status.out.find(c.line) != std::string::npos &&
                       (connected || status.out.find("last error") != std::string::npos);
            },
            60s))
            << status.out << status.err;
        std::cout << status.out;
        EXPECT_EQ(status.exitCode, c.exitCode);
        // A position of 0 means the output begins with these lines in this order, up to the
        // backend's URL without its query.
        EXPECT_EQ(status.out.find("service KestruneAgent: not installed\nagent: running, process " +
                                  std::to_string(agent.pid()) + "\n" + c.line + backend->url()),
                  0u)
            << status.out;
        EXPECT_EQ(status.out.find("status-token"), std::string::npos) << "the token is never shown";
        if (connected) {
            EXPECT_NE(status.out.find("\nassignments: 1 running\n"), std::string::npos) << status.out;
        } else {
            EXPECT_NE(status.out.find(": ws: connect error: dial: websocket: bad handshake (401"), std::string::npos)
                << status.out;
        }
        EXPECT_NE(status.out.find(std::string("\nversion: ") + kAgentVersion + "\n"), std::string::npos);

        const Outcome json = runAgent({"status", "--json"}, statusEnv);
        EXPECT_EQ(json.exitCode, c.exitCode);
        // With exceptions turned off, bad JSON gives a discarded value, so the assertion below
        // fails and prints the output where parse would have thrown.
        const auto object = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_TRUE(object.is_object()) << json.out;
        EXPECT_EQ(object.value("running", false), true);
        // The default is the opposite of what is expected, so an absent field fails the check too.
        EXPECT_EQ(object["agent"].value("connected", !connected), connected) << json.out;
        EXPECT_EQ(object["agent"].value("url", ""), backend->url());
        EXPECT_EQ(json.out.find("status-token"), std::string::npos);

        // Needs tests run as root, because the child changes to the user nobody. That user may
        // learn that an agent runs, but gets status 1 and nothing about its session.
        const Outcome ordinary = Agent({"status"}, statusEnv, KESTRUNE_AGENT_EXE, kNobody).wait();
        EXPECT_EQ(ordinary.exitCode, 1) << ordinary.out << ordinary.err;
        EXPECT_NE(ordinary.out.find("session: unknown (only root may read the agent's status)"), std::string::npos)
            << ordinary.out;
        EXPECT_EQ(ordinary.out.find(backend->url()), std::string::npos) << "nothing of the session leaks";

        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait().exitCode, 0);
    }
    // No instance name is given, so runAgent makes up a fresh one under which no agent can be
    // found.
    const Outcome stopped = runAgent({"status", "--json"}, {{"KESTRUNE_INSTALL_ROOT", installRoot}});
    EXPECT_EQ(stopped.exitCode, 3);
    const auto object = nlohmann::json::parse(stopped.out, nullptr, false);
    // The default of true makes an absent field fail as well.
    EXPECT_EQ(object.value("running", true), false) << stopped.out;
    EXPECT_TRUE(object["agent"].is_null());
    fs::remove_all(installRoot);
}

// Under systemd every line carries its level for the journal: a fatal
// start-up error is an error, an orderly run and stop log none.
TEST(Main, JournalLinesCarryTheirLevel) {
    // The prefix <3> is the journal's error level. It comes before everything else on the line,
    // while endsWithLine checks the message behind it.
    const Outcome fatal = runAgent({"run"}, {{"AGENT_TOKEN", ""}, {"JOURNAL_STREAM", kJournalStream}});
    EXPECT_EQ(fatal.exitCode, 1);
    EXPECT_EQ(fatal.err.rfind("<3>", 0), 0u) << fatal.err;
    EXPECT_TRUE(endsWithLine(fatal.err, "AGENT_TOKEN is required")) << fatal.err;

    // "1:2" is passed on as it stands and is not the device and inode of the agent's standard
    // error, so the same fatal line must come without a level prefix.
    const Outcome elsewhere = runAgent({"run"}, {{"AGENT_TOKEN", ""}, {"JOURNAL_STREAM", "1:2"}});
    EXPECT_EQ(elsewhere.err.find("<3>"), std::string::npos) << "standard error is not that journal stream";
}

} // namespace
} // namespace kestrune::agent
