#pragma once

// Harness of the integration tests: a temp tree per test, free loopback ports, a configuration
// builder, child processes with their output in files, and waiting with a deadline. Set-up failures
// throw std::runtime_error, which GoogleTest reports as a failure of the running test.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavl::test {

using namespace std::chrono_literals;

// A fresh directory with conf/, log/, webroot/ (hls/, art/), templates/ (a copy of the source tree's),
// adcache/ and proxycache/. Removed on destruction, unless the current test has failed: then it is
// kept and its path printed. All paths are absolute.
class TempTree {
public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::filesystem::path& root() const { return rootPath; }
    std::filesystem::path conf() const { return rootPath / "conf"; }
    std::filesystem::path log() const { return rootPath / "log"; }
    std::filesystem::path webroot() const { return rootPath / "webroot"; }
    std::filesystem::path templates() const { return rootPath / "templates"; }
    std::filesystem::path adcache() const { return rootPath / "adcache"; }
    std::filesystem::path proxycache() const { return rootPath / "proxycache"; }

private:
    std::filesystem::path rootPath;
};

// The whole file, or "" when it does not exist or cannot be read.
std::string readFile(const std::filesystem::path& path);
// Creates or replaces the file; throws when it cannot be written.
void writeFile(const std::filesystem::path& path, const std::string& text);
// Text with &, <, >, " and ' replaced by their XML entities.
std::string xmlEscape(const std::string& text);

// A loopback TCP port that was free a moment ago. Ports are chosen under a lock file in the build tree
// and remembered there for a while, so parallel test processes never receive the same one.
int freePort();

// The server configuration of one test: host name 127.0.0.1, two workers and every path in the
// temp tree; listen sockets bind 127.0.0.1.
class ConfigBuilder {
public:
    explicit ConfigBuilder(const TempTree& tree);

    // extraXml goes inside the listen-socket element (for example "<tls>1</tls>").
    ConfigBuilder& listenSocket(int port, const std::string& extraXml = {});
    // Raw XML appended inside the paths element (certificates, for example).
    ConfigBuilder& paths(const std::string& rawXml);
    // Raw XML appended inside the root element, after everything else.
    ConfigBuilder& extra(const std::string& rawXml);

    std::string text() const;
    // Writes text() to conf/tavlocast.xml and returns that path.
    std::filesystem::path write() const;

private:
    const TempTree& tree;
    std::vector<std::string> sockets;
    std::string extraXml;
    std::string pathsXml;
};

struct SpawnOptions {
    // Added to the test's environment, replacing variables of the same name.
    std::vector<std::pair<std::string, std::string>> env;
    // Standard input: a pipe holding this text, closed after it; /dev/null when absent.
    std::optional<std::string> stdinText;
};

// A program started with its standard output and error in <dir>/<name>.stdout and <dir>/<name>.stderr.
// A program without a slash is searched in PATH. Exit statuses are the exit code, or minus the number
// of the signal that ended the process. The destructor kills and reaps a child that still runs.
class ChildProcess {
public:
    ChildProcess(const std::filesystem::path& dir, const std::string& name, const std::string& program,
                 const std::vector<std::string>& args, const SpawnOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return childPid; }
    // False once the child has ended (it is reaped here).
    bool running();
    // The exit status, or nothing when the child still runs after the timeout.
    std::optional<int> waitFor(std::chrono::milliseconds timeout);
    // The exit status; throws when the child still runs after the timeout (it keeps running).
    int wait(std::chrono::milliseconds timeout);
    // Sends a signal to a running child; does nothing once it has ended.
    void signal(int number);
    // Sends firstSignal, then SIGKILL when the child still runs after grace; returns the exit status.
    int stop(int firstSignal = SIGTERM, std::chrono::milliseconds grace = 5s);

    const std::filesystem::path& stdoutPath() const { return outPath; }
    const std::filesystem::path& stderrPath() const { return errPath; }
    std::string stdoutText() const { return readFile(outPath); }
    std::string stderrText() const { return readFile(errPath); }

private:
    void writeStdin(int fd, const std::string& text);

    std::filesystem::path outPath;
    std::filesystem::path errPath;
    pid_t childPid = -1;
    std::optional<int> exitStatus;
};

// Polls the predicate until it holds (true) or the timeout passes (false, after a last check).
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
               std::chrono::milliseconds poll = 50ms);

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the built tavlocast to its end; throws when it still runs after the timeout (it is killed).
RunResult runTavlocast(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 30s,
                       const SpawnOptions& options = {});

// Path of the built tavlocast.
std::string tavlocastBinary();

// A running server on a temp tree: started on a written configuration, ready once it logged
// "Running with" and its port accepts. stop() asks for the soft stop and expects exit status 0 and no
// sanitizer report. A launcher (say {"taskset", "-c", "1"}) runs the binary through a program that execs
// it, so the process keeps the launcher's pid.
struct ServerOptions {
    std::vector<std::string> launcher;
    // Shortened protocol timers for a test of a timer's effect, "name_ms=value,..." (the names of
    // src/Timings.cpp), passed as TAVL_TEST_TIMINGS.
    std::string timings;
};

class RunningServer {
public:
    RunningServer(const TempTree& tree, const std::filesystem::path& config, int port,
                  const std::vector<std::string>& launcher = {});
    RunningServer(const TempTree& tree, const std::filesystem::path& config, int port, const ServerOptions& options);
    ~RunningServer();
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    int port() const { return serverPort; }
    ChildProcess& process() { return *child; }
    std::string output() const { return child->stdoutText(); }
    // Soft stop (SIGUSR1); returns the exit status (SIGKILL after 15 s gives a negative one).
    int stop();

private:
    std::unique_ptr<ChildProcess> child;
    int serverPort;
    bool stopped = false;
};

// Connects to 127.0.0.1:port, sends the bytes and reads until the peer closes or the timeout passes.
std::string rawExchange(int port, const std::string& request, std::chrono::milliseconds timeout = 5s);

// A socket connected to 127.0.0.1:port, or -1. The caller closes it.
int connectLoopback(int port);

// Whether a TCP connect to 127.0.0.1:port succeeds.
bool canConnect(int port);

// Whether a tool is on PATH. Under CI (TAVL_CI set) a missing tool is a failure, otherwise a skip.
bool haveTool(const std::string& name);

} // namespace tavl::test
