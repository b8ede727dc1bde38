#pragma once

// The process around the servers: start-up, signals, reloads and the stop.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/ListenerRegistry.h"
#include "http/ProcessServices.h"

class AdManager;
class HealthChecker;
class SourceSessionMap;
class HTTPStreamingServer;

// The process: command line, daemonising, the first configuration load and the assembly of the
// running server. Exactly one instance, serverProcess, built before main runs.
class ServerProcess {
public:
    ServerProcess();
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Returns 1 after the help text, the missing-configuration message and every failure; 0 otherwise.
    int main(int argc, char** argv);
    // 0 when the process now runs as a daemon, 1 on failure.
    int daemonize();
    // One listening server per listen socket and worker, accepting.
    void startServers();
    // Ignores SIGPIPE and arms the wait for SIGHUP and SIGUSR1.
    void waitForSignal();
    // Stops accepting and ends the process once every listener has left.
    void softStop();
    // Reloads the configuration file: listen sockets, live sources and server-fed sources follow it.
    void reload();
    // Opens servers for new listen sockets, rebuilds TLS contexts of kept ones, stops removed ones.
    void applyListenSocketChanges();
    // Lets every live source re-read its mount settings.
    void reloadSourceSessions();
    // Starts or stops persistent relays and looped-file sources through the first server.
    void startPersistentRelays();
    // Stops every listening server, last made first.
    void stopServers();

    // The advert cache and the health checker, made at start-up once the sockets are bound and the
    // process runs as its account, and lent to every server through processServices. Declared first,
    // so that they outlast every server and session.
    std::unique_ptr<AdManager> adverts;
    std::unique_ptr<HealthChecker> health;
    ProcessServices processServices;
    std::shared_ptr<SourceSessionMap> sourceSessions;
    ListenerRegistry listeners;
    boost::asio::io_context mainIoContext;
    std::vector<std::shared_ptr<boost::asio::io_context>> workerIoContexts;
    std::string configPath;
    std::vector<std::shared_ptr<HTTPStreamingServer>> servers;
    // Stopped servers (listen socket removed, soft stop). Each lives on while a session it accepted runs
    // or a handler of it is pending, and is freed after the last one.
    std::vector<std::weak_ptr<HTTPStreamingServer>> retiredServers;
    boost::asio::signal_set signals;
    boost::asio::steady_timer softStopTimer;
    bool softStopping = false;

private:
    void onSignal(const boost::system::error_code& error, int signal);
    void checkSoftStop();
    void runThreads();
    // Posts the server's stop to its own context and lets it go.
    void retire(const std::shared_ptr<HTTPStreamingServer>& server);
    // After every thread has been joined: releases sessions, servers and contexts in an order in which
    // nothing is used after its destruction.
    void tearDown();
};

extern ServerProcess serverProcess;

// Runs serverProcess.main; an escaping exception is printed and ends the process abnormally.
int runServerProcess(int argc, char** argv);

// One byte from standard input with canonical mode and echo off; -1 at end of input.
int readCharNoEcho();

// The version this program reports.
inline constexpr const char* TAVL_VERSION = "1.0.8alpha18";
