/*
 * Gives integration tests their surroundings: a temporary directory tree, a loopback port, a
 * configuration text, child processes with captured output, and raw socket exchanges. A server
 * start ties these together: the configuration names the tree's directories and the port, the
 * child writes its output into the tree, and a polling wait ends once that output and a connection
 * show it is ready. Ports are coordinated between test processes through one locked file in the
 * build directory. Waits are bounded by deadlines, and a child must be reaped before its status is
 * known.
 */
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

// POSIX leaves this declaration to the program; makeEnvironment reads the inherited variables
// through it.
extern char** environ;

namespace tavl::test {

namespace fs = std::filesystem;

namespace {

// Reads errno when called, so it belongs directly after the failed call.
std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Closes a descriptor on every way out of a scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor = -1) : fd(descriptor) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd; }
    // Closes the descriptor held before taking the new one; -1 means that none is held.
    void reset(int descriptor = -1) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = descriptor;
    }

private:
    int fd;
};

// Outside a running test the name is "tavl". A parameterized name such as "Suite/Case.Name/0"
// becomes "Suite_Case.Name_0", since a slash would split the path. With the cut to 80 characters,
// "tavl-" before it and the seven characters mkdtemp's pattern adds, the directory name stays
// within 92.
std::string currentTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "tavl";
    for (char& c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '-' || c == '_';
        if (!plain) {
            c = '_';
        }
    }
    return name.substr(0, 80);
}

fs::path makeTempDirectory(const std::string& prefix) {
    // mkdtemp demands the six X's at the end and overwrites them in place, so after the call this
    // string holds the real path.
    std::string pattern = (fs::absolute(fs::temp_directory_path()) / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw systemError("mkdtemp " + pattern);
    }
    return pattern;
}

// A process that has just been sent a signal (or ended by itself) may still be writing; a few rounds
// give it the chance to finish before the tree goes away.
void removeTree(const fs::path& path) {
    // The error_code form keeps remove_all from throwing on a file system error, which matters
    // because destructors call this function.
    std::error_code error;
    for (int attempt = 0; attempt < 5; ++attempt) {
        error.clear();
        fs::remove_all(path, error);
        if (!error) {
            return;
        }
        std::this_thread::sleep_for(100ms);
    }
    // After five failed rounds the tree is left behind with a message, and the test's result is
    // not touched.
    std::cerr << "Could not remove " << path << ": " << error.message() << '\n';
}

} // namespace

TempTree::TempTree() : rootPath(makeTempDirectory("tavl-" + currentTestName())) {
    for (const char* dir : {"conf", "log", "webroot/hls", "webroot/art", "templates", "adcache", "proxycache"}) {
        fs::create_directories(rootPath / dir);
    }
    const fs::path sourceTemplates = fs::path(TAVL_SOURCE_DIR) / "templates";
    if (fs::is_directory(sourceTemplates)) {
        // The templates directory already exists, so the recursive copy fills it. Tests work on
        // these copies, and changes to them leave the source tree alone.
        fs::copy(sourceTemplates, templates(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
}

TempTree::~TempTree() {
    // After a failure the tree stays on disk with the configuration and the children's output, and
    // its path is printed.
    if (::testing::Test::HasFailure()) {
        std::cerr << "Kept the temp tree of the failed test: " << rootPath.string() << '\n';
        return;
    }
    removeTree(rootPath);
}

// A file that cannot be opened reads as "", so callers cannot tell it from an empty one. Polling
// code can therefore ask for a file before it exists.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::ostringstream text;
    // For an empty file this insertion sets the stream's failbit, but str() still returns "".
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so the check after it also catches a write that fails only then,
    // as on a full disk.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string xmlEscape(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    // One pass over the input, so the ampersand that begins an inserted entity is not escaped a
    // second time.
    for (const char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&apos;"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

namespace {

// Ports handed out during the last ten minutes, by any test process of this build tree.
constexpr std::time_t PORT_MEMORY_SECONDS = 600;
// Bounds both what is read from the record file and what is written back to it.
constexpr std::size_t PORT_MEMORY_ENTRIES = 2000;

// Binds 127.0.0.1:port (0 for one the kernel picks) and returns the port bound, or 0 when it is taken.
int bindLoopbackPort(int port) {
    // The socket closes on return, which leaves the port free for the server to bind. From then on
    // only the record kept by freePort holds other tests off it.
    const FileDescriptor socketFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socketFd.get() < 0) {
        throw systemError("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(socketFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // A failed bind of a given port is an ordinary result that lets the caller try another.
        // With port 0 the kernel chooses, so a failure there is a real error.
        if (port != 0) {
            return 0;
        }
        throw systemError("bind 127.0.0.1:0");
    }
    socklen_t length = sizeof address;
    // Needed for port 0, where only the kernel knows which port was bound.
    if (::getsockname(socketFd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw systemError("getsockname");
    }
    return ntohs(address.sin_port);
}

// A listening port is taken from below the kernel's range for outgoing connections: a port from that
// range can be given to some client's connect between our check and the server's bind.
int pickListeningPort(std::mt19937& random) {
    // Stays in force when the range file cannot be opened, because a failed stream leaves the
    // variable unchanged.
    int low = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> low;
    // At 12000 or less, no more than 2000 ports would lie between 10000 and the kernel's range, so
    // the choice is left to the kernel.
    if (low <= 12000) {
        return bindLoopbackPort(0);
    }
    // With low at 32768 this draws from 10000 to 32767. The drawn port may be in use, and then the
    // result is 0.
    std::uniform_int_distribution<int> pick(10000, low - 1);
    return bindLoopbackPort(pick(random));
}

} // namespace

// The lock file is also the record of ports handed out, one "port time" pair a line. Reading it,
// choosing a port and writing it back all happen under one exclusive lock, so two processes cannot
// choose from the same old record.
int freePort() {
    const std::string lockPath = std::string(TAVL_BUILD_DIR) + "/tavl-test-ports.lock";
    // A flock lock belongs to the open file, so a child that inherited this descriptor could keep
    // the lock held; O_CLOEXEC prevents that.
    const FileDescriptor lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lockFd.get() < 0) {
        throw systemError("open " + lockPath);
    }
    // Another test holds the lock only for a moment; a bounded wait keeps a stuck one from hanging us.
    bool locked = false;
    // 1000 tries with 10 ms between them give up after about ten seconds.
    for (int attempt = 0; attempt < 1000 && !locked; ++attempt) {
        locked = ::flock(lockFd.get(), LOCK_EX | LOCK_NB) == 0;
        if (!locked) {
            std::this_thread::sleep_for(10ms);
        }
    }
    if (!locked) {
        throw std::runtime_error("timed out waiting for the port lock " + lockPath);
    }

    const std::time_t now = std::time(nullptr);
    std::vector<std::pair<int, std::time_t>> recent;
    {
        // This opens the file a second time. Closing that second descriptor does not release the
        // lock, as flock ties it to the first one.
        std::istringstream in(readFile(lockPath));
        int port = 0;
        long long handedOut = 0;
        while (recent.size() < PORT_MEMORY_ENTRIES && in >> port >> handedOut) {
            // An entry 599 seconds old is kept and one of 600 is dropped. A time in the future, as
            // after the clock was set back, is dropped too, or it would block its port for longer
            // than intended.
            if (now - handedOut < PORT_MEMORY_SECONDS && handedOut <= now) {
                recent.emplace_back(port, static_cast<std::time_t>(handedOut));
            }
        }
    }
    auto isRecent = [&recent](int port) {
        for (const auto& entry : recent) {
            if (entry.first == port) {
                return true;
            }
        }
        return false;
    };

    // The process id is mixed in so that test processes started at the same moment draw different
    // ports.
    std::mt19937 random(static_cast<std::mt19937::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ (static_cast<long long>(::getpid()) << 16)));
    int chosen = 0;
    // A draw is repeated when the port is taken (0) or was handed out recently, for at most 200
    // draws.
    for (int attempt = 0; attempt < 200 && chosen == 0; ++attempt) {
        const int port = pickListeningPort(random);
        if (port != 0 && !isRecent(port)) {
            chosen = port;
        }
    }
    if (chosen == 0) {
        throw std::runtime_error("no loopback port that was not handed out recently");
    }
    recent.emplace_back(chosen, now);
    // New entries go to the end, so the oldest are at the front: with 2001 entries the first one
    // is removed.
    if (recent.size() > PORT_MEMORY_ENTRIES) {
        recent.erase(recent.begin(), recent.begin() + static_cast<long>(recent.size() - PORT_MEMORY_ENTRIES));
    }

    std::string record;
    for (const auto& [port, handedOut] : recent) {
        record += std::to_string(port) + " " + std::to_string(static_cast<long long>(handedOut)) + "\n";
    }
    // The old text is cut off first, since a shorter record would otherwise leave old lines behind
    // it. A partial write counts as a failure.
    if (::ftruncate(lockFd.get(), 0) != 0 || ::pwrite(lockFd.get(), record.data(), record.size(), 0) !=
                                                 static_cast<ssize_t>(record.size())) {
        throw systemError("write " + lockPath);
    }
    // Closing the descriptor releases the lock.
    return chosen;
}

ConfigBuilder::ConfigBuilder(const TempTree& testTree) : tree(testTree) {}

// Each call adds one more socket, written in the order of the calls. The extra text goes unescaped
// inside the listen-socket element.
ConfigBuilder& ConfigBuilder::listenSocket(int port, const std::string& extra) {
    sockets.push_back("    <listen-socket>\n        <bind-address>127.0.0.1</bind-address>\n        <port>" +
                      std::to_string(port) + "</port>\n" + (extra.empty() ? "" : "        " + extra + "\n") +
                      "    </listen-socket>\n");
    return *this;
}

// Takes raw XML for the root element, placed after the paths and the sockets. Repeated calls
// append, and a missing final newline is added so that the pieces stay on separate lines.
ConfigBuilder& ConfigBuilder::extra(const std::string& rawXml) {
    extraXml += rawXml;
    if (!rawXml.empty() && rawXml.back() != '\n') {
        extraXml += '\n';
    }
    return *this;
}

// Raw XML for the inside of the paths element, after the four directories text() writes there
// itself.
ConfigBuilder& ConfigBuilder::paths(const std::string& rawXml) {
    pathsXml += rawXml;
    return *this;
}

// Builds the document anew on each call and changes nothing, so a builder can be extended and
// asked again. Directory names are escaped here; what came through extra() and paths() is not.
std::string ConfigBuilder::text() const {
    std::string xml = "<icecast>\n"
                      "    <hostname>127.0.0.1</hostname>\n"
                      "    <limits>\n        <workers>2</workers>\n    </limits>\n"
                      "    <paths>\n";
    xml += "        <logdir>" + xmlEscape(tree.log().string()) + "</logdir>\n";
    xml += "        <webroot>" + xmlEscape(tree.webroot().string()) + "</webroot>\n";
    xml += "        <adcache>" + xmlEscape(tree.adcache().string()) + "</adcache>\n";
    xml += "        <proxycache>" + xmlEscape(tree.proxycache().string()) + "</proxycache>\n";
    xml += pathsXml;
    xml += "    </paths>\n";
    for (const auto& socket : sockets) {
        xml += socket;
    }
    xml += extraXml;
    xml += "</icecast>\n";
    return xml;
}

fs::path ConfigBuilder::write() const {
    const fs::path path = tree.conf() / "tavlocast.xml";
    writeFile(path, text());
    return path;
}

namespace {

// An exit status of 3 gives 3, while death by SIGKILL (9) gives -9, so one int tells a normal exit
// from a signal.
int decodeStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        return WEXITSTATUS(waitStatus);
    }
    if (WIFSIGNALED(waitStatus)) {
        return -WTERMSIG(waitStatus);
    }
    return -1;
}

std::vector<std::string> makeEnvironment(const std::vector<std::pair<std::string, std::string>>& additions) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& addition : additions) {
            // An inherited variable of the same name is left out. If both entries stood in the
            // list, the child's lookup could find the inherited one first.
            replaced = replaced || addition.first == name;
        }
        if (!replaced) {
            entries.push_back(text);
        }
    }
    for (const auto& [name, value] : additions) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// The pointers lead into the given strings, so these must outlive the spawn call and stay
// unchanged until then. The closing null is how the spawn call finds the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Spawn attributes and file actions, destroyed on every way out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Truncating means that a second child of the same name in the same directory starts with empty
// output files.
int openOutput(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw systemError("open " + path.string());
    }
    return fd;
}

} // namespace

ChildProcess::ChildProcess(const fs::path& dir, const std::string& name, const std::string& program,
                           const std::vector<std::string>& args, const SpawnOptions& options)
    : outPath(dir / (name + ".stdout")), errPath(dir / (name + ".stderr")) {
    // A child that exits before reading its whole input must not end the test process by SIGPIPE.
    // Children get every signal back at its default below.
    static const bool pipeSignalIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipeSignalIgnored;

    // Output goes to files instead of pipes, so a child cannot block on a pipe nobody reads, and
    // its text is still there after it has ended.
    const FileDescriptor outFd(openOutput(outPath));
    const FileDescriptor errFd(openOutput(errPath));
    FileDescriptor inRead;
    FileDescriptor inWrite;
    if (options.stdinText) {
        int ends[2];
        // Without O_CLOEXEC the child would inherit the write end as well, and its own copy would
        // keep it from ever seeing the end of its input.
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            throw systemError("pipe2");
        }
        inRead.reset(ends[0]);
        inWrite.reset(ends[1]);
    } else {
        // A child given no input text reads the end of its input at once and cannot wait on the
        // terminal of the test run.
        inRead.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (inRead.get() < 0) {
            throw systemError("open /dev/null");
        }
    }

    SpawnSetup setup;
    // The duplicates on 0, 1 and 2 do not carry the close-on-exec flag, so they survive into the
    // program while the originals close.
    posix_spawn_file_actions_adddup2(&setup.actions, inRead.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, outFd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, errFd.get(), STDERR_FILENO);
    sigset_t allSignals;
    sigfillset(&allSignals);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    posix_spawnattr_setsigdefault(&setup.attributes, &allSignals);
    posix_spawnattr_setsigmask(&setup.attributes, &noSignals);
    // The signal sets above take effect only through these flags. The empty mask matters because a
    // blocked signal would stay blocked in the child, and a stop signal would not reach it.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argTexts{program};
    argTexts.insert(argTexts.end(), args.begin(), args.end());
    std::vector<char*> argv = pointersTo(argTexts);
    std::vector<std::string> envTexts = makeEnvironment(options.env);
    std::vector<char*> envp = pointersTo(envTexts);

    // The program is looked up in PATH when its name has no slash. The call returns the error
    // number, so the message below uses that and not errno.
    const int error = ::posix_spawnp(&childPid, program.c_str(), &setup.actions, &setup.attributes,
                                     argv.data(), envp.data());
    if (error != 0) {
        childPid = -1;
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
    }
    // Our copy of the read end must close before writing. Otherwise a child that is gone would not
    // show as a broken pipe, and the write would wait out its deadline on a full one.
    inRead.reset();
    if (options.stdinText) {
        // The constructor returns only after the text is written or given up. The write end closes
        // on leaving the constructor, which gives the child the end of its input.
        writeStdin(inWrite.get(), *options.stdinText);
    }
}

// Text not taken by the deadline, or left when the child closes its end, is dropped without an
// error, as a child may rightly stop reading early.
void ChildProcess::writeStdin(int fd, const std::string& text) {
    // Non-blocking with a deadline: a child that never reads cannot hold the test up for long.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::size_t written = 0;
    while (written < text.size() && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The wait for room in the pipe is at most 50 ms, so the deadline is checked again
            // soon.
            pollfd target{fd, POLLOUT, 0};
            ::poll(&target, 1, 50);
        } else {
            break; // the child closed its end
        }
    }
}

ChildProcess::~ChildProcess() {
    // Nothing to do when no child was started or its status was already collected; its process id
    // may belong to another process by then.
    if (childPid <= 0 || exitStatus) {
        return;
    }
    // stop() throws if the child outlives even SIGKILL's wait, and an exception must not leave a
    // destructor.
    try {
        stop(SIGKILL, 5s);
    } catch (const std::exception& e) {
        std::cerr << "Child " << childPid << " did not end: " << e.what() << '\n';
    }
}

// Asks the kernel without blocking and, when the child has ended, reaps it and keeps its status.
// The other waiting methods learn of the end only through here, and once exitStatus is set the
// process id is not used again.
bool ChildProcess::running() {
    if (childPid <= 0 || exitStatus) {
        return false;
    }
    int waitStatus = 0;
    const pid_t reaped = ::waitpid(childPid, &waitStatus, WNOHANG);
    if (reaped == childPid) {
        exitStatus = decodeStatus(waitStatus);
        return false;
    }
    if (reaped < 0 && errno != EINTR) {
        // Not our child any more (reaped elsewhere); nothing left to wait for.
        exitStatus = -1;
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A second bound beside the clock: 500 ms gives 51, so the loop makes at most 52 rounds of 10
    // ms.
    const auto rounds = timeout / 10ms + 1;
    for (long long round = 0; round <= rounds; ++round) {
        if (!running()) {
            return exitStatus;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // One last look, so that a child ending right at the deadline is still reported with its
    // status.
    if (!running()) {
        return exitStatus;
    }
    return std::nullopt;
}

// Throws on a timeout but leaves the child running; ending it is the job of stop() or the
// destructor.
int ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto status = waitFor(timeout);
    if (!status) {
        throw std::runtime_error("process " + std::to_string(childPid) + " (" + outPath.stem().string() +
                                 ") still runs after " + std::to_string(timeout.count()) + " ms");
    }
    return *status;
}

void ChildProcess::signal(int number) {
    // Until running() reaps the child, the kernel keeps its process id reserved, so the signal
    // cannot reach an unrelated process that was given the same number.
    if (running()) {
        ::kill(childPid, number);
    }
}

// For a child that has already ended no signal is sent and the kept status is returned. One that
// ignores the first signal for the whole grace time is killed, which shows as -9.
int ChildProcess::stop(int firstSignal, std::chrono::milliseconds grace) {
    signal(firstSignal);
    if (const auto status = waitFor(grace)) {
        return *status;
    }
    signal(SIGKILL);
    return wait(5s);
}

bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
               std::chrono::milliseconds poll) {
    // An interval of zero would divide by zero in the count of rounds below.
    if (poll <= 0ms) {
        poll = 1ms;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // For 10 s at 100 ms this is 101, so the loop makes at most 102 rounds. The clock is read only
    // after the predicate returns, so a slow predicate can carry the wait past its timeout.
    const auto rounds = timeout / poll + 1;
    for (long long round = 0; round <= rounds; ++round) {
        if (predicate()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(poll);
    }
    // The predicate gets a final try after the deadline, so even a timeout of zero asks it more
    // than once before giving up.
    return predicate();
}

std::string tavlocastBinary() { return TAVL_BINARY; }

RunResult runTavlocast(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                       const SpawnOptions& options) {
    const fs::path scratch = makeTempDirectory("tavl-run");
    // Declared before the child, so it is destroyed after it: the process has ended before its
    // output directory is removed.
    struct Cleanup {
        fs::path path;
        ~Cleanup() { removeTree(path); }
    } cleanup{scratch};

    SpawnOptions withDefaults = options;
    // The default below is added only when neither the test run's environment nor the caller's
    // options set this variable, since an added value replaces an inherited one.
    bool ubsanOptionsGiven = std::getenv("UBSAN_OPTIONS") != nullptr;
    for (const auto& addition : options.env) {
        ubsanOptionsGiven = ubsanOptionsGiven || addition.first == "UBSAN_OPTIONS";
    }
    if (!ubsanOptionsGiven) {
        withDefaults.env.emplace_back("UBSAN_OPTIONS", "print_stacktrace=1");
    }
    ChildProcess child(scratch, "tavlocast", tavlocastBinary(), args, withDefaults);
    const auto status = child.waitFor(timeout);
    if (!status) {
        child.stop(SIGKILL);
    }
    // The output is read once the child has ended and before the scratch directory goes. The
    // fallback status is the same number decodeStatus gives for a killed child.
    RunResult result{status.value_or(-SIGKILL), child.stdoutText(), child.stderrText()};
    if (!status) {
        throw std::runtime_error("tavlocast still ran after " + std::to_string(timeout.count()) +
                                 " ms and was killed\n--- stdout:\n" + result.out + "\n--- stderr:\n" +
                                 result.err);
    }
    return result;
}

} // namespace tavl::test

namespace tavl::test {

RunningServer::RunningServer(const TempTree& tree, const std::filesystem::path& config, int port,
                             const std::vector<std::string>& launcher)
    : RunningServer(tree, config, port, ServerOptions{launcher, {}}) {}

// Returns only when the server is ready. If it throws, the child member is destroyed on the way
// out, which kills a process that still runs.
RunningServer::RunningServer(const TempTree& tree, const std::filesystem::path& config, int port,
                             const ServerOptions& serverOptions)
    : serverPort(port) {
    SpawnOptions options;
    options.env.emplace_back("UBSAN_OPTIONS", "print_stacktrace=1");
    if (!serverOptions.timings.empty()) {
        options.env.emplace_back("TAVL_TEST_TIMINGS", serverOptions.timings);
    }
    const std::vector<std::string>& launcher = serverOptions.launcher;
    std::vector<std::string> args = {"-c", config.string()};
    std::string program = tavlocastBinary();
    if (!launcher.empty()) {
        // The binary goes in front of its arguments, then the launcher's own arguments in front of
        // that. The launcher {"nice", "-n", "5"} thus runs nice with -n 5, the binary, -c and the
        // configuration path. Later signals go to the process started here, which is the launcher.
        args.insert(args.begin(), program);
        args.insert(args.begin(), launcher.begin() + 1, launcher.end());
        program = launcher.front();
    }
    child = std::make_unique<ChildProcess>(tree.root(), "server", program, args, options);
    const bool ready = waitUntil(
        [&] {
            // An early exit also ends the wait, so a server that refuses its configuration is
            // reported at once and not after ten seconds. The check after the wait tells the two
            // cases apart.
            if (!child->running()) {
                return true;
            }
            return child->stdoutText().find("Running with") != std::string::npos && canConnect(port);
        },
        10s);
    if (!ready || !child->running()) {
        throw std::runtime_error("tavlocast did not start.\nstdout:\n" + child->stdoutText() + "\nstderr:\n" +
                                 child->stderrText());
    }
}

RunningServer::~RunningServer() {
    if (!stopped) {
        child->stop(SIGKILL, 1s);
    }
}

int RunningServer::stop() {
    // Set before the stop, so the destructor leaves the child alone afterwards even when the stop
    // throws.
    stopped = true;
    const int status = child->stop(SIGUSR1, 15s);
    const std::string err = child->stderrText();
    // A sanitizer may report without changing the exit status, so its text in the error output is
    // turned into a test failure here.
    if (err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos) {
        ADD_FAILURE() << "sanitizer report:\n" << err;
    }
    return status;
}

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Opens a real connection and closes it without sending anything, which the server sees as a
// client that came and left.
bool canConnect(int port) {
    const int fd = connectLoopback(port);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// Reads until the peer closes, so the request should be one after which the server closes. On a
// connection kept open it uses up the whole timeout and returns what has arrived, with no sign
// that the answer was cut short.
std::string rawExchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
    const int fd = connectLoopback(port);
    if (fd < 0) {
        throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed");
    }
    size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // A failed send does not end the exchange: the server may have answered and stopped
        // reading before the whole request was sent, and that answer is still collected.
        if (n <= 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    }
    std::string response;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time left can fall to zero or below between the loop's check and here, and a
        // negative timeout would make poll wait without end; hence at least 1 ms.
        if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            break;
        }
        response.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return response;
}

bool haveTool(const std::string& name) {
    // command is a shell builtin, so the lookup has to go through std::system.
    const std::string command = "command -v " + name + " >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) {
        return true;
    }
    // With TAVL_CI set a missing tool also fails the current test; elsewhere the caller just gets
    // false and can decide to skip.
    if (std::getenv("TAVL_CI") != nullptr) {
        ADD_FAILURE() << name << " is missing";
    }
    return false;
}

} // namespace tavl::test
