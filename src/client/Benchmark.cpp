// The benchmark mode: streaming listeners opened in batches against one URL until the target is
// connected or one fails.

#include "client/Benchmark.h"

#include "Workers.h"
#include "client/HTTPClient.h"
#include "logger.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>

namespace {

// Each client context is run by exactly one thread: the per-descriptor I/O locking can go.
constexpr int contextHint = BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO;

// Spreads the workers over the listed CPUs in turn: with 4 CPUs, index 5 gets cpus[5 % 4], the
// second one. Pinning is optional, so an empty list, an unusable number or a failed system call
// leaves the thread where the scheduler puts it.
void pinToCpu(std::thread& thread, int index) {
    const std::vector<int> cpus = getCpuList();
    if (cpus.empty()) {
        return;
    }
    const int cpu = cpus[static_cast<std::size_t>(index) % cpus.size()];
    // A cpu_set_t has 1024 bits, so only 0 to 1023 can be set in the mask.
    if (cpu < 0 || cpu >= 1024) {
        return;
    }
    cpu_set_t mask;
    CPU_ZERO(&mask);
    CPU_SET(cpu, &mask);
    (void)pthread_setaffinity_np(thread.native_handle(), sizeof(mask), &mask);
}

} // namespace

Benchmark::Benchmark()
    : mainIoContext(contextHint),
      sslContext(std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls)),
      batchTimer(mainIoContext) {
    // Certificates are checked against the system's own authorities, so an https URL with an
    // untrusted certificate makes its clients fail.
    sslContext->set_verify_mode(boost::asio::ssl::verify_peer);
    sslContext->set_default_verify_paths();
    // One context and one strand per worker, at the same index in both vectors. All clients of a
    // worker share its strand.
    for (int k = 0; k < workerCount; ++k) {
        ioContexts.push_back(std::make_shared<boost::asio::io_context>(contextHint));
        strands.push_back(std::make_shared<boost::asio::io_context::strand>(*ioContexts.back()));
    }
}

// Needed when run did not get as far as its own joins: destroying a thread that is still joinable
// ends the process. After a normal return the threads are joined already and the loop skips them.
Benchmark::~Benchmark() {
    for (auto& context : ioContexts) {
        context->stop();
    }
    mainIoContext.stop();
    for (auto& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

// The calling thread opens the first batch and then sleeps; the listeners are served by the
// workers. The three values are stored before any thread starts.
int Benchmark::run(const std::string& urlIn, const std::string& bindAddressIn, int concurrency) {
    url = urlIn;
    bindAddress = bindAddressIn;
    targetCount = concurrency;
    if (!bindAddress.empty()) {
        // Checked before any thread starts, so that a bad address ends the process with its message.
        boost::system::error_code error;
        boost::asio::ip::make_address(bindAddress, error);
        if (error) {
            throw std::invalid_argument("Invalid benchbind address " + bindAddress + ": " + error.message());
        }
    }

    LOG(spdlog::level::info, "Starting benchmark of {}", url);
    LOG(spdlog::level::info, "Running with {} worker thread{}.", workerCount, "s");

    for (int k = 0; k < workerCount; ++k) {
        auto context = ioContexts[static_cast<std::size_t>(k)];
        // The guard comes before the thread because run returns at once on a context without work,
        // and no client has been posted yet.
        workGuards.push_back(boost::asio::make_work_guard(*context));
        threads.emplace_back([context] { context->run(); });
        pinToCpu(threads.back(), k);
    }
    workGuards.push_back(boost::asio::make_work_guard(mainIoContext));
    threads.emplace_back([this] { mainIoContext.run(); });

    startNextBatch();

    std::unique_lock<std::mutex> lock(outcomeMutex);
    // The predicate covers both a spurious wake-up and a failure that came before the wait began.
    // A benchmark with at least one connected client stays here.
    outcomeChanged.wait(lock, [this] { return gaveUp; });
    lock.unlock();
    for (auto& context : ioContexts) {
        context->stop();
    }
    mainIoContext.stop();
    for (auto& thread : threads) {
        thread.join();
    }
    return 1;
}

// The first call comes from run, later ones from the batch timer's handler. With a target of 1500
// the first batch opens 1000 clients and the second 500.
void Benchmark::startNextBatch() {
    int n = targetCount.load() - connectedCount.load();
    // The difference turns negative when a failure lowered the target while other clients went on
    // connecting: 1200 - 2000 = -800 becomes 0, and no more are opened.
    n = std::clamp(n, 0, batchSize);

    // Address any with port 0 leaves both the local address and the port to the system. A given
    // bind address replaces the address only.
    boost::asio::ip::tcp::endpoint bind(boost::asio::ip::address_v4::any(), 0);
    if (!bindAddress.empty()) {
        bind = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(bindAddress), 0);
        if (connectedCount.load() == 0) {
            LOG(spdlog::level::info, "Binding to client IP {}", bindAddress);
        }
    }
    if (n == 0) {
        return;
    }
    // Counted before any client starts, so that a client failing at once never sees all started
    // clients failed while the batch is still being opened.
    startedCount += n;
    for (int i = 0; i < n; ++i) {
        // Clients are dealt out in turn: of 1000, workers 0 to 7 get 63 each and workers 8 to 15
        // get 62.
        const std::size_t k = static_cast<std::size_t>(i % workerCount);
        auto client = std::make_shared<HTTPClient>(*ioContexts[k], *strands[k], sslContext, nullptr);
        // openURL runs on the worker's strand like all later handlers of the client. The posted
        // handler owns the client until then; afterwards its pending operations do. The body is
        // read and dropped, as no data callback is given.
        boost::asio::post(*strands[k], [this, client, bind] {
            client->openURL(
                url, bind, nullptr, [this] { onClientConnected(); }, {},
                [this](const boost::system::error_code& error, const std::string& text) {
                    onClientFailed(error, text);
                },
                {});
        });
    }
}

void Benchmark::onClientConnected() {
    // The atomic increment gives each client its own number, so just one of them sees 1000, 2000
    // and so on and arms the timer. A last batch that is not full ends without another wait.
    const int connected = ++connectedCount;
    if (connected % batchSize != 0) {
        return;
    }
    LOG(spdlog::level::info, "{} clients connected, starting next batch in {} seconds.", connected,
        batchInterval.count());
    batchTimer.expires_after(batchInterval);
    batchTimer.async_wait([this](const boost::system::error_code& error) {
        if (!error) {
            startNextBatch();
        }
    });
}

void Benchmark::onClientFailed(const boost::system::error_code& error, const std::string& text) {
    LOG(spdlog::level::err, "HTTP client disconnected");
    // Freezes growth at what is connected now: the next batch, if a timer is already waiting,
    // finds nothing lacking.
    targetCount = connectedCount.load();
    const int failed = ++failedCount;
    // connectedCount is not lowered when a client drops, so one success rules out giving up. With
    // 1000 started and none connected, the 999th failure returns here and the 1000th goes on.
    if (connectedCount.load() != 0 || failed != startedCount.load()) {
        return;
    }
    // Every client failed before a single one connected: the URL cannot be benchmarked.
    LOG(spdlog::level::err, "Benchmark of {} failed: none of {} clients connected (last error: {}: {})",
        escapeLogText(url), failed, escapeLogText(text), error.message());
    {
        // Set under the mutex so that the change cannot fall between run's test of the flag and
        // its sleep, where the notification would be lost.
        const std::lock_guard<std::mutex> lock(outcomeMutex);
        gaveUp = true;
    }
    outcomeChanged.notify_all();
}
