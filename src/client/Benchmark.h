#pragma once

// The benchmark mode: the process as a load generator that opens a growing number of streaming
// listeners against one URL and keeps them reading, in batches of 1000 a second, until the target is
// connected or the first listener fails. Built on the stack of the process's main; the counters are
// shared by the 16 client threads and the timer thread.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace boost::asio::ssl {
class context;
}

class Benchmark {
  public:
    static constexpr int workerCount = 16;
    static constexpr int batchSize = 1000;
    static constexpr std::chrono::seconds batchInterval{1};

    Benchmark();
    ~Benchmark();
    Benchmark(const Benchmark&) = delete;
    Benchmark& operator=(const Benchmark&) = delete;

    // Runs the benchmark on the calling thread for as long as the process lives. Returns (1) only when
    // every client started failed before any connected: nothing could be measured. Throws for a bind
    // address that is not an IP address.
    int run(const std::string& url, const std::string& bindAddress, int concurrency);
    // Starts up to batchSize clients, as many as the target still lacks.
    void startNextBatch();

    std::string url;
    std::string bindAddress;
    boost::asio::io_context mainIoContext;
    std::vector<std::shared_ptr<boost::asio::io_context>> ioContexts;
    std::vector<std::shared_ptr<boost::asio::io_context::strand>> strands;
    std::shared_ptr<boost::asio::ssl::context> sslContext;
    std::atomic<int> connectedCount{0};
    std::atomic<int> targetCount{0};
    boost::asio::steady_timer batchTimer;

  private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    void onClientConnected();
    void onClientFailed(const boost::system::error_code& error, const std::string& text);

    std::vector<WorkGuard> workGuards;
    std::vector<std::thread> threads;
    std::atomic<int> startedCount{0};
    std::atomic<int> failedCount{0};
    std::mutex outcomeMutex;
    std::condition_variable outcomeChanged;
    bool gaveUp = false;
};
