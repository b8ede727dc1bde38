// The process: command line, daemonising, the first configuration load, the servers and worker
// threads, signals and reloads.

#include "ServerProcess.h"
#include "WorkerIoContext.h"

#include "ads/AdManager.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <locale>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>
#include <boost/nowide/utf8_codecvt.hpp>
#include <boost/program_options.hpp>

#include "BuildInfo.h"
#include "Workers.h"
#include "client/Benchmark.h"
#include "http/HTTPStreamingServer.h"
#include "http/OpenSessionRecords.h"
#include "http/TLSFileCheck.h"
#include "http/TLSSession.h"
#include "hls/HLSSegmenter.h"
#include "listener/MetadataSubscriberLobby.h"
#include "ServerConfig.h"
#include "hashing.h"
#include "http/SourceSessionMap.h"
#include "stream/HTTPSourceSession.h"
#include "logger.h"
#include "LogFiles.h"
#include "ProcessOwner.h"
#include "relay/HealthChecker.h"
#include "relay/ServerFedSources.h"
#include "routing/HTTPSessionFactory.h"
#include "Timings.h"

namespace po = boost::program_options;

ServerProcess serverProcess;

ServerProcess::ServerProcess()
    : sourceSessions(std::make_shared<SourceSessionMap>()),
      signals(mainIoContext, SIGHUP, SIGUSR1),
      softStopTimer(mainIoContext) {
    // Wide and narrow path names convert as UTF-8 throughout the process.
    boost::filesystem::path::imbue(std::locale(std::locale(), new boost::nowide::utf8_codecvt<wchar_t>()));
}

ServerProcess::~ServerProcess() {
    // Release the listener sessions before the contexts they ran on go away.
    listeners.clear();
}

int readCharNoEcho() {
    std::fflush(stdout);
    termios attributes{};
    if (tcgetattr(STDIN_FILENO, &attributes) < 0) {
        std::perror("tcsetattr()");
    }
    attributes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    attributes.c_cc[VMIN] = 1;
    attributes.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &attributes) < 0) {
        std::perror("tcsetattr ICANON");
    }
    unsigned char byte = 0;
    const ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got < 0) {
        std::perror("read()");
    }
    attributes.c_lflag |= ICANON | ECHO;
    if (tcsetattr(STDIN_FILENO, TCSADRAIN, &attributes) < 0) {
        std::perror("tcsetattr ~ICANON");
    }
    return got == 1 ? byte : -1;
}

namespace {

po::options_description makeOptions() {
    po::options_description options("Allowed options", 80, 40);
    options.add_options()
        ("help,h", "Produce help message")
        ("icecast-config,c", po::value<std::string>(), "Load Icecast2 config")
        ("version,v", "Print version information")
        ("background,b", "Run in the background (daemonize)")
        ("test,t", "Test configuration and exit")
        ("bench", po::value<std::string>(), "Benchmark a URL")
        ("benchbind", po::value<std::string>(), "Bind to client IP while benchmarking")
        ("benchconc", po::value<int>(), "Number of concurrent HTTP requests to scale up to")
        ("hashpassword", "Prompt to generate a password hash which can be used in your config file");
    return options;
}

std::string readPassword() {
    std::cout << "Enter password: ";
    std::string password;
    for (;;) {
        const int c = readCharNoEcho();
        if (c < 0 || c == '\r' || c == '\n') {
            break;
        }
        password.push_back(static_cast<char>(c));
        std::cout << '*';
    }
    std::cout << std::endl;
    return password;
}

} // namespace

int ServerProcess::main(int argc, char** argv) {
    std::cout << "Tavlocast " << TAVL_VERSION << " (Build: " << buildCommitHash() << ")" << std::endl;
    spdlog::set_pattern("[%H:%M:%S %z] %v", spdlog::pattern_time_type::local);

    try {
        const po::options_description options = makeOptions();
        po::variables_map vm;
        po::store(po::parse_command_line(argc, argv, options), vm);
        po::notify(vm);

        if (vm.count("help")) {
            std::cout << options << std::endl;
            return 0;
        }
        if (vm.count("version")) {
            return 0;
        }
        // Shortened timers for the integration tests, so that a test of a timer's effect runs in seconds.
        if (const char* shortened = std::getenv("TAVL_TEST_TIMINGS"); shortened != nullptr) {
            tavl::Timings values;
            if (const std::string error = tavl::applyTimingsOverride(shortened, values); !error.empty()) {
                LOG(spdlog::level::err, "TAVL_TEST_TIMINGS: {}", error);
                return 1;
            }
            tavl::setTimings(values);
            LOG(spdlog::level::warn, "Test timings in force: {}", shortened);
        }
        if (vm.count("bench")) {
            if (!vm.count("benchconc")) {
                LOG(spdlog::level::err, "The option --bench needs --benchconc, the number of listeners to reach.");
                return 1;
            }
            Benchmark benchmark;
            const int status = benchmark.run(vm["bench"].as<std::string>(),
                                             vm.count("benchbind") ? vm["benchbind"].as<std::string>() : "",
                                             vm["benchconc"].as<int>());
            // The client threads are joined; the clients left in their contexts need no teardown.
            shutdownLogging();
            std::fflush(nullptr);
            std::_Exit(status);
        }
        if (vm.count("hashpassword")) {
            const std::string password = readPassword();
            std::cout << "Hash: " << hashPassword(password) << std::endl;
            return 0;
        }
        if (vm.count("background")) {
            std::cout << "Running in background" << std::endl;
            if (daemonize() == 1) {
                std::cerr << "Daemonization failed." << std::endl;
                std::exit(1);
            }
        }
        if (!vm.count("icecast-config")) {
            std::cerr << "No config file specified. Run with --help for more information." << std::endl;
            return 1;
        }
        configPath = vm["icecast-config"].as<std::string>();
        ConfigWriter::next().load(configPath);
        const ServerConfig* config = ConfigWriter::commit();
        if (loggingSetupFailed()) {
            std::cerr << "Logging could not be set up; see the message above." << std::endl;
            syslog(LOG_USER | LOG_ERR, "Log initialization failed");
            return 1;
        }
        // A TLS listen socket whose certificate or key cannot be read would listen and fail every
        // handshake: the start and the check fail instead, naming each file and why.
        if (const auto unreadable = unreadableTLSFiles(*config); !unreadable.empty()) {
            for (const auto& problem : unreadable) {
                LOG(spdlog::level::err, "Cannot read the {}", problem);
            }
            LOG(spdlog::level::err, "{}: the TLS listen sockets cannot load their files",
                vm.count("test") ? "Configuration check failed" : "Not starting");
            return 1;
        }
        if (vm.count("test")) {
            // A mount whose authentication cannot be checked refuses all its listeners: the file reads,
            // but it does not do what it says. The load has logged each such mount with its type.
            std::size_t unhonoured = 0;
            {
                std::lock_guard<std::recursive_mutex> lock(config->mountsMutex);
                for (const auto& entry : config->mounts) {
                    unhonoured += entry.second->unhonouredAuthType.empty() ? 0 : 1;
                }
            }
            if (!config->changeOwnerUser.empty()) {
                // An account that does not exist would stop the start.
                lookUpOwner(config->changeOwnerUser, config->changeOwnerGroup);
            }
            if (unhonoured != 0) {
                LOG(spdlog::level::err, "Configuration check failed: {} mount{} with an unsupported authentication type",
                    unhonoured, unhonoured == 1 ? "" : "s");
                return 1;
            }
            // Without them the pages the file enables answer empty or 500.
            if (!config->missingTemplates.empty()) {
                LOG(spdlog::level::err, "Configuration check failed: {} template{} missing in {}",
                    config->missingTemplates.size(), config->missingTemplates.size() == 1 ? "" : "s",
                    config->templatesFolder());
                return 1;
            }
            if (const std::size_t count = config->loadWarnings.size(); count != 0) {
                LOG(spdlog::level::info, "{} warning{} above: what the file sets there is not done; each line says "
                                         "what to do instead.",
                    count, count == 1 ? "" : "s");
            }
            LOG(spdlog::level::info, "Configuration file syntax is OK");
            return 0;
        }

        LOG(spdlog::level::info, "Tavlocast {} starting.", TAVL_VERSION);
        // SIGTERM and SIGINT end the process at once, but the listeners, encoders, relays and subscribers
        // still connected get their access lines first: they are the record of their listening time.
        setBeforeStopFlush([] { OpenSessionRecords::writeLinesOfOpenSessions(std::chrono::seconds(2)); });
        waitForSignal();
        const int workers = getWorkerCount();
        for (int i = 0; i < workers; ++i) {
            workerIoContexts.push_back(std::make_shared<WorkerIoContext>());
        }
        startServers();
        // The sockets are bound, the logs and certificates open: the rest runs as the configured account.
        changeProcessOwner(*config, configPath);
        // The advert cache is made at start-up, so that leftover cache files are removed now.
        adverts = std::make_unique<AdManager>();
        processServices.adverts = adverts.get();
        startTLSMemoryTrim(mainIoContext);
        health = std::make_unique<HealthChecker>();
        processServices.health = health.get();
        health->start();
        startPersistentRelays();
        // Connections share the descriptors below the ceiling with what the server holds itself.
        const DescriptorCeiling& descriptors = descriptorCeiling();
        LOG(spdlog::level::info, "Listener ceiling: {} descriptors (descriptor limit {}, reserve {})", descriptors.ceiling,
            descriptors.limit, descriptors.limit - descriptors.ceiling);
        LOG(spdlog::level::info, "Running with {} worker thread{}.", workers, workers >= 2 ? "s" : "");
        runThreads();
        health->stop();
        tearDown();
        return 0;
    } catch (const boost::filesystem::filesystem_error& e) {
        if (e.code() == boost::system::errc::permission_denied) {
            std::cerr << "Search permission is denied for one of the directories "
                      << "in the path prefix of " << e.path1() << " " << e.path2() << "\n";
        } else {
            std::cerr << "Failed to open: " << e.path1() << " " << std::endl;
            if (!e.path2().empty()) {
                std::cerr << "Failed to open: " << e.path2() << std::endl;
            }
            std::cerr << "Check if the path exists and if permissions are correct." << std::endl;
        }
        return 1;
    } catch (const po::error& e) {
        // An unknown option, a missing or malformed value.
        LOG(spdlog::level::err, "{}", e.what());
        LOG(spdlog::level::err, "Run with --help for the options.");
        return 1;
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "{}", e.what());
        return 1;
    }
}

void ServerProcess::startServers() {
    // Sources make their HLS segmenters through the maker the segmenter installs.
    HLSSegmenter::install();
    HLSSegmenter::clearSegmentFoldersAtStart();
    const ServerConfig* config = getConfig();
    std::vector<ListenSocketConfig> sockets;
    {
        std::lock_guard<std::recursive_mutex> lock(config->settingsMutex);
        sockets = config->listenSockets;
    }
    for (const auto& socket : sockets) {
        for (const auto& context : workerIoContexts) {
            auto server = std::make_shared<HTTPStreamingServer>(*context, socket, sourceSessions.get(), &listeners,
                                                                  startHTTPSessionFactory, &processServices);
            servers.push_back(server);
            server->doAccept();
        }
        LOG(spdlog::level::info, "Listening on {}:{}", socket.bindAddress, socket.port);
    }
}

void ServerProcess::runThreads() {
    const std::vector<int> cpus = getCpuList();
    boost::thread_group threads;
    for (size_t i = 0; i < workerIoContexts.size(); ++i) {
        auto context = workerIoContexts[i];
        boost::thread* thread = threads.create_thread([context] {
            // The guard keeps a worker running while it has nothing to do, so that servers a reload
            // places on it accept.
            auto guard = boost::asio::make_work_guard(*context);
            context->run();
        });
        if (!cpus.empty()) {
            const int cpu = cpus[i % cpus.size()];
            if (cpu >= 0 && cpu < 1024) {
                cpu_set_t mask;
                CPU_ZERO(&mask);
                CPU_SET(cpu, &mask);
                (void)pthread_setaffinity_np(thread->native_handle(), sizeof(mask), &mask);
            }
        }
    }
    threads.create_thread([this] {
        auto guard = boost::asio::make_work_guard(mainIoContext);
        mainIoContext.run();
    });
    threads.join_all();
}

void ServerProcess::waitForSignal() {
    std::signal(SIGPIPE, SIG_IGN);
    signals.async_wait([this](const boost::system::error_code& error, int signal) { onSignal(error, signal); });
}

void ServerProcess::onSignal(const boost::system::error_code& error, int signal) {
    if (error) {
        return;
    }
    // One write of the whole line, so that a worker's log line cannot land inside it.
    std::cout << ("Signal received: " + std::to_string(signal) + "\n") << std::flush;
    if (signal == SIGHUP) {
        // First, so that this signal's own lines already land in the new files.
        reopenLogs();
        if (softStopping) {
            LOG(spdlog::level::info, "Server is in soft-stop mode. Ignoring SIGHUP.");
        } else {
            LOG(spdlog::level::info, "SIGHUP received, reloading configuration.");
            reload();
        }
    } else if (signal == SIGUSR1) {
        LOG(spdlog::level::info, "SIGUSR1 received, soft stop. Stopping listen sockets and will exit once all "
                                 "listeners disconnect.");
        softStop();
    }
    waitForSignal();
}

void ServerProcess::reload() {
    try {
        std::cout << ("Loading Icecast2 config " + configPath + ".\n");
        ConfigWriter::next().load(configPath);
        ConfigWriter::commit();
        applyListenSocketChanges();
        reloadSourceSessions();
        startPersistentRelays();
        adverts->updateCachePath();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        syslog(LOG_USER | LOG_ERR, "Exception: %s", e.what());
        LOG(spdlog::level::err, "Reload failed: {}", e.what());
    }
}

namespace {

bool sameListenSocket(const ListenSocketConfig& a, const ListenSocketConfig& b) {
    return a.bindAddress == b.bindAddress && a.port == b.port && a.tls == b.tls;
}

} // namespace

void ServerProcess::applyListenSocketChanges() {
    const ServerConfig* config = getConfig();
    std::vector<ListenSocketConfig> sockets;
    {
        std::lock_guard<std::recursive_mutex> lock(config->settingsMutex);
        sockets = config->listenSockets;
    }
    std::vector<std::shared_ptr<HTTPStreamingServer>> added;
    for (const auto& socket : sockets) {
        bool matched = false;
        for (const auto& server : servers) {
            if (!sameListenSocket(server->listenSocket, socket)) {
                continue;
            }
            matched = true;
            if (socket.tls) {
                // Certificates may have changed on disk; the contexts are swapped on the server's thread.
                boost::asio::post(server->ioContext, [server] { server->loadTLSContexts(); });
            }
        }
        if (matched) {
            continue;
        }
        for (const auto& context : workerIoContexts) {
            auto server = std::make_shared<HTTPStreamingServer>(*context, socket, sourceSessions.get(), &listeners,
                                                                  startHTTPSessionFactory, &processServices);
            added.push_back(server);
            boost::asio::post(server->ioContext, [server] { server->doAccept(); });
        }
    }

    std::vector<std::shared_ptr<HTTPStreamingServer>> kept;
    for (const auto& server : servers) {
        const bool configured = std::any_of(sockets.begin(), sockets.end(), [&server](const ListenSocketConfig& s) {
            return sameListenSocket(server->listenSocket, s);
        });
        if (configured) {
            kept.push_back(server);
            continue;
        }
        retire(server);
    }
    kept.insert(kept.end(), added.begin(), added.end());
    servers = std::move(kept);
}

void ServerProcess::reloadSourceSessions() {
    sourceSessions->forEachSource(
        [](const std::string&, const std::shared_ptr<HTTPSourceSession>& source) { source->reloadConfig(); });
}

void ServerProcess::startPersistentRelays() {
    if (servers.empty()) {
        LOG(spdlog::level::warn, "Skipping persistent relay start because no server threads running. Try "
                                 "definining a <listen-socket> in your config file.");
        return;
    }
    const auto& first = servers.front();
    updatePersistentRelays(*first);
    updateLoopedAudioFileSources(*first);
}

void ServerProcess::stopServers() {
    while (!servers.empty()) {
        auto server = servers.back();
        servers.pop_back();
        retire(server);
    }
}

void ServerProcess::retire(const std::shared_ptr<HTTPStreamingServer>& server) {
    // The posted stop holds the server until it has run; the cancelled accept and back-off wait hold it
    // until they complete, the sessions it accepted until they end.
    boost::asio::post(server->ioContext, [server] { server->stop(); });
    std::erase_if(retiredServers, [](const std::weak_ptr<HTTPStreamingServer>& weak) { return weak.expired(); });
    retiredServers.push_back(server);
}

void ServerProcess::softStop() {
    softStopping = true;
    stopServers();
    checkSoftStop();
}

void ServerProcess::checkSoftStop() {
    if (listeners.getTotalListenerCount() > 0) {
        // Setting the expiry cancels a wait still pending, so one check at most is ever due.
        softStopTimer.expires_after(tavl::timings().softStopCheck);
        softStopTimer.async_wait([this](const boost::system::error_code& error) {
            if (!error) {
                checkSoftStop();
            }
        });
        return;
    }
    LOG(spdlog::level::info, "Listener count reached zero, exiting.");
    sourceSessions->clear();
    mainIoContext.stop();
    for (const auto& context : workerIoContexts) {
        context->stop();
    }
    // runThreads joins every thread; tearDown releases everything, then main returns 0 and logging is
    // flushed and shut down.
}

void ServerProcess::tearDown() {
    // Every thread has been joined, so nothing runs any more. The registries let go of their sessions.
    MetadataSubscriberLobby::instance().clear();
    sourceSessions->clear();
    listeners.clear();
    // The handlers the stopped contexts never ran go next, and with them the sessions they hold, while
    // the servers those sessions point at still exist.
    for (const auto& context : workerIoContexts) {
        static_cast<WorkerIoContext&>(*context).shutdown();
    }
    // Then the servers, and last the contexts they used. A server's poll scheduler holds the listeners
    // waiting in it, and they hold the server: the schedulers let go of them first.
    std::vector<std::shared_ptr<HTTPStreamingServer>> remaining = servers;
    for (const auto& weak : retiredServers) {
        if (auto server = weak.lock()) {
            remaining.push_back(std::move(server));
        }
    }
    for (const auto& server : remaining) {
        server->pollScheduler.reset();
    }
    remaining.clear();
    servers.clear();
    retiredServers.clear();
    workerIoContexts.clear();
}

int ServerProcess::daemonize() {
    try {
        for (const auto& context : workerIoContexts) {
            context->notify_fork(boost::asio::execution_context::fork_prepare);
        }
        mainIoContext.notify_fork(boost::asio::execution_context::fork_prepare);

        pid_t pid = fork();
        if (pid < 0) {
            syslog(LOG_USER | LOG_ERR, "First fork failed: %s", std::strerror(errno));
            return 1;
        }
        if (pid > 0) {
            std::exit(0);
        }
        setsid();
        if (chdir("/") != 0) {
            // The working directory only matters for relative paths, which then resolve from here.
        }
        // Files the daemon creates are not readable or writable by other users.
        umask(027);
        pid = fork();
        if (pid < 0) {
            syslog(LOG_USER | LOG_ERR, "Second fork failed: %s", std::strerror(errno));
            return 1;
        }
        if (pid > 0) {
            std::exit(0);
        }

        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        if (open("/dev/null", O_RDONLY) < 0 || open("/dev/null", O_WRONLY) < 0 || open("/dev/null", O_WRONLY) < 0) {
            syslog(LOG_USER | LOG_ERR, "Unable to open /dev/null: %s", std::strerror(errno));
            return 1;
        }

        for (const auto& context : workerIoContexts) {
            context->notify_fork(boost::asio::execution_context::fork_child);
        }
        mainIoContext.notify_fork(boost::asio::execution_context::fork_child);
        return 0;
    } catch (const std::exception& e) {
        syslog(LOG_USER | LOG_ERR, "Exception: %s", e.what());
        std::cerr << "Exception: " << e.what() << std::endl;
        return 1;
    }
}

int runServerProcess(int argc, char** argv) {
    try {
        return serverProcess.main(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "Unhandled exception:" << std::endl << e.what() << std::endl;
        throw std::exception();
    }
}
