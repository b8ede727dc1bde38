// One listen socket on one worker: its acceptor, the accept loop with back-off, the descriptor
// ceiling, and the worker strands.

#include "http/HTTPStreamingServer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <linux/bpf.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detail/reactive_wait_op.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/version.hpp>

#include "ServerConfig.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "StreamingException.h"
#include "http/TLSSession.h"
#include "logger.h"
#include "http/FixedDeadlines.h"
#include "http/ReceiveRoom.h"
#include "http/PollScheduler.h"

namespace {

bool reusePortProgramTried = false;
char reusePortVerifierLog[65536];

constexpr std::chrono::milliseconds FIRST_ACCEPT_BACKOFF{100};
constexpr std::chrono::milliseconds MAX_ACCEPT_BACKOFF{1000};
// Connections taken in one go before the worker's other work gets its turn.
constexpr int ACCEPT_BATCH = 16;

// Holds a context's worker strand; services are destroyed with their context.
class WorkerStrandService : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit WorkerStrandService(boost::asio::io_context& ioContext)
        : boost::asio::execution_context::service(ioContext), strand(ioContext) {}

    boost::asio::io_context::strand strand;

private:
    void shutdown() override {}
};

// One warning per minute at most while connections meet the descriptor ceiling.
std::atomic<int64_t> lastCeilingWarning{-60};

void noteConnectionOverCeiling() {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    int64_t last = lastCeilingWarning.load();
    if (now - last < 60 || !lastCeilingWarning.compare_exchange_strong(last, now)) {
        return;
    }
    const DescriptorCeiling& descriptors = descriptorCeiling();
    LOG(spdlog::level::warn,
        "Connections fill the descriptors up to {} of {}: new ones are answered 403 Max listeners reached until "
        "some close; the rest stays for upstreams and files.",
        descriptors.ceiling, descriptors.limit);
}

// The full server's status line on a plain connection that cannot wait for its request, without
// waiting: what the client has sent so far is read first, so that the close sends no reset over it.
void answerFullAtOnce(int descriptor) {
    std::array<char, 4096> scratch;
    for (int i = 0; i < 4 && ::recv(descriptor, scratch.data(), scratch.size(), MSG_DONTWAIT) > 0; ++i) {
    }
    static constexpr std::string_view answer =
        "HTTP/1.1 403 Max listeners reached\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(descriptor, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)::shutdown(descriptor, SHUT_WR);
}

// The I/O library keeps what it knows of a socket in its implementation. Of a descriptor that accept4
// returned it is all known: a stream socket, non-blocking, and no duplicate of another descriptor. Set
// so, the library asks nothing of the system before the first operation, and closing the descriptor
// takes it out of the reactor without a call of its own for that.
struct SocketImplementation : boost::asio::ip::tcp::socket {
    static auto& of(boost::asio::ip::tcp::socket& socket) {
        return (socket.*(&SocketImplementation::impl_)).get_implementation();
    }
};

#if BOOST_VERSION >= 107000 && BOOST_VERSION < 108700 && !defined(BOOST_ASIO_HAS_IOCP) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define TAVL_ADOPT_ACCEPTED_SOCKET 1
#endif

#if defined(TAVL_ADOPT_ACCEPTED_SOCKET) && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING)
// The reactor keeps per descriptor whether an operation is first tried at once, before any wait; the
// flag is private, so it is reached through an explicit instantiation, which may name it.
using DescriptorState = boost::asio::detail::epoll_reactor::descriptor_state;
using TryAtOnceFlags = bool (DescriptorState::*)[boost::asio::detail::epoll_reactor::max_ops];
TryAtOnceFlags tryAtOnceFlags();
template <TryAtOnceFlags member>
struct TryAtOnceAccess {
    friend TryAtOnceFlags tryAtOnceFlags() { return member; }
};
template struct TryAtOnceAccess<&DescriptorState::try_speculative_>;
static_assert(std::is_same_v<boost::asio::detail::reactor, boost::asio::detail::epoll_reactor>);

// The acceptor's implementation is private as well.
using AcceptorObject = boost::asio::detail::io_object_impl<
    boost::asio::detail::reactive_socket_service<boost::asio::ip::tcp>, boost::asio::any_io_executor>;
using AcceptorImplementationMember = AcceptorObject boost::asio::ip::tcp::acceptor::*;
AcceptorImplementationMember acceptorImplementationMember();
template <AcceptorImplementationMember member>
struct AcceptorImplementationAccess {
    friend AcceptorImplementationMember acceptorImplementationMember() { return member; }
};
template struct AcceptorImplementationAccess<&boost::asio::ip::tcp::acceptor::impl_>;

#define TAVL_WAIT_FOR_FIRST_BYTES 1
#endif

void adoptAcceptedSocket(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol, int descriptor,
                         boost::system::error_code& error) {
    socket.assign(protocol, descriptor, error);
    if (error) {
        return;
    }
#if defined(TAVL_ADOPT_ACCEPTED_SOCKET)
    namespace ops = boost::asio::detail::socket_ops;
    auto& implementation = SocketImplementation::of(socket);
    implementation.state_ =
        static_cast<ops::state_type>((implementation.state_ & ~ops::possible_dup) | ops::internal_non_blocking);
#if defined(TAVL_WAIT_FOR_FIRST_BYTES)
    // A client's first bytes mostly arrive after its connection was accepted: the first read waits for
    // the reactor to report them instead of trying a receive that finds nothing. Bytes that came before
    // are reported too, since registering a socket that holds data makes it ready at once. Only this
    // worker's thread runs its reactor, so nothing reads the flag meanwhile.
    if (auto* state = implementation.reactor_data_) {
        (state->*tryAtOnceFlags())[boost::asio::detail::epoll_reactor::read_op] = false;
    }
#endif
#endif
}

// Waits until the listening socket is readable, after an accept that found nothing. The I/O library's
// own wait changes the socket's registration with the reactor each time (one system call), which an
// edge-triggered registration does not need: a connection that arrives after the accept is reported.
template <typename Handler>
void waitForConnections(boost::asio::io_context& ioContext, boost::asio::ip::tcp::acceptor& acceptor,
                        Handler handler) {
#if defined(TAVL_WAIT_FOR_FIRST_BYTES)
    namespace detail = boost::asio::detail;
    auto& implementation = (acceptor.*acceptorImplementationMember()).get_implementation();
    if (implementation.reactor_data_ != nullptr) {
        using Operation = detail::reactive_wait_op<Handler, boost::asio::any_io_executor>;
        typename Operation::ptr operation = {detail::addressof(handler), Operation::ptr::allocate(handler), nullptr};
        operation.p = new (operation.v) Operation(boost::system::error_code(), handler, acceptor.get_executor());
        // Queued without the receive tried at once: the accept that found nothing was just made. Only
        // this worker's thread runs its reactor.
        (implementation.reactor_data_->*tryAtOnceFlags())[detail::epoll_reactor::read_op] = false;
        boost::asio::use_service<detail::epoll_reactor>(ioContext).start_op(
            detail::epoll_reactor::read_op, implementation.socket_, implementation.reactor_data_, operation.p, false,
            true);
        operation.v = operation.p = nullptr;
        return;
    }
#endif
    (void)ioContext;
    acceptor.async_wait(boost::asio::socket_base::wait_read, std::move(handler));
}

boost::asio::ip::address parseBindAddress(const std::string& text) {
    boost::system::error_code error;
    auto v6 = boost::asio::ip::make_address_v6(text, error);
    if (!error) {
        return v6;
    }
    auto v4 = boost::asio::ip::make_address_v4(text, error);
    if (!error) {
        return v4;
    }
    throw boost::system::system_error(boost::asio::error::invalid_argument, "make_address");
}

} // namespace

DescriptorCeiling descriptorCeilingFor(uint64_t limit) {
    const int capped = static_cast<int>(std::min<uint64_t>(limit, std::numeric_limits<int>::max()));
    const int reserve = std::min(std::max(capped / 16, 128), capped / 2);
    DescriptorCeiling result;
    result.limit = capped;
    result.ceiling = capped - reserve;
    result.answerLimit = result.ceiling + reserve / 4;
    return result;
}

const DescriptorCeiling& descriptorCeiling() {
    static const DescriptorCeiling ceiling = [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
            return descriptorCeilingFor(std::numeric_limits<int>::max());
        }
        return descriptorCeilingFor(limit.rlim_cur);
    }();
    return ceiling;
}

boost::asio::io_context::strand& workerStrand(boost::asio::io_context& ioContext) {
    return boost::asio::use_service<WorkerStrandService>(ioContext).strand;
}

HTTPStreamingServer::HTTPStreamingServer(boost::asio::io_context& ioContextIn,
                                         const ListenSocketConfig& listenSocketIn,
                                         SourceSessionMap* sourceSessionsIn, ListenerRegistry* listenerRegistryIn,
                                         ConnectionHandlerMaker makeConnectionHandlerIn,
                                         const ProcessServices* processServicesIn)
    : ioContext(ioContextIn),
      acceptor(ioContextIn),
      clientTLSContext(std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls)),
      serverTLSContext(std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server)),
      strand(workerStrand(ioContextIn)),
      sourceSessions(sourceSessionsIn),
      listenerRegistry(listenerRegistryIn),
      listenSocket(listenSocketIn),
      startTime(std::chrono::system_clock::now()),
      pollScheduler(std::make_shared<PollScheduler>(ioContextIn, strand)),
      headDeadlines(std::make_shared<FixedDeadlines>(ioContextIn, strand)),
      makeConnectionHandler(std::move(makeConnectionHandlerIn)),
      processServices(processServicesIn),
      acceptBackoffTimer(ioContextIn) {
    const boost::asio::ip::tcp::endpoint endpoint(parseBindAddress(listenSocket.bindAddress),
                                                  static_cast<unsigned short>(listenSocket.port));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
    const int one = 1;
    // Every worker opens its own socket on this address and port; the kernel spreads connections.
    (void)::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    // Set once here: every accepted connection inherits both, which saves two calls per connection.
    boost::system::error_code optionError;
    acceptor.set_option(boost::asio::ip::tcp::no_delay(true), optionError);
    acceptor.set_option(boost::asio::socket_base::keep_alive(true), optionError);
    // Likewise inherited: a plain connection's reads report from the first one whether they drained the
    // socket, so that its next read waits for the reactor instead of trying a receive that finds nothing.
    if (!listenSocket.tls) {
        tavl::enableQueueReports(acceptor);
    }
    // Connections are taken with accept4 until it finds none: it must not block.
    acceptor.non_blocking(true);

    clientTLSContext->set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert);
    SSL_CTX_set_options(clientTLSContext->native_handle(), SSL_OP_ALL);
    clientTLSContext->set_default_verify_paths();
    serverTLSContext->set_default_verify_paths();

    if (listenSocket.tls) {
        loadTLSContexts();
    }
    attachReusePortProgram();

    // The error names the address, so that an operator sees which socket is taken.
    boost::system::error_code error;
    acceptor.bind(endpoint, error);
    if (!error) {
        acceptor.listen(4096, error);
    }
    if (error) {
        throw std::runtime_error("Could not listen on " + listenSocket.bindAddress + ":" +
                                 std::to_string(listenSocket.port) + ": " + error.message());
    }
}

HTTPStreamingServer::~HTTPStreamingServer() = default;

void HTTPStreamingServer::attachReusePortProgram() {
    if (reusePortProgramTried) {
        return;
    }
    reusePortProgramTried = true;

    // Returns the number of the CPU that received the connection: the index of the listening socket, in
    // the order the workers started listening, so a connection stays on the worker pinned to that CPU.
    std::array<bpf_insn, 2> program{};
    program[0].code = 0x85;
    program[0].imm = 8;
    program[1].code = 0x95;
    static const char licence[] = "";

    // The kernel reads an attribute block of this size; the installed header's union may be smaller.
    alignas(8) std::array<unsigned char, 152> attributes{};
    bpf_attr* attr = reinterpret_cast<bpf_attr*>(attributes.data());
    static_assert(sizeof(bpf_attr) <= 152);
    attr->prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    attr->insn_cnt = static_cast<uint32_t>(program.size());
    attr->insns = reinterpret_cast<uint64_t>(program.data());
    attr->license = reinterpret_cast<uint64_t>(licence);
    attr->log_level = 1;
    attr->log_size = sizeof(reusePortVerifierLog);
    attr->log_buf = reinterpret_cast<uint64_t>(reusePortVerifierLog);

    const long fd = ::syscall(__NR_bpf, BPF_PROG_LOAD, attributes.data(), attributes.size());
    if (fd < 0) {
        return;
    }
    const int programFd = static_cast<int>(fd);
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_ATTACH_REUSEPORT_EBPF, &programFd,
                     sizeof(programFd)) == 0) {
        LOG(spdlog::level::info, "eBPF performance optimizations activated");
    }
    ::close(programFd);
}

void HTTPStreamingServer::doAccept() {
    // The connections are taken on the worker's thread. Those that came before the wait was set are
    // taken first: the reactor reports a listening socket only when its readiness changes.
    auto self = shared_from_this();
    boost::asio::post(ioContext, [self] { self->acceptWaiting(); });
}

void HTTPStreamingServer::acceptWaiting() {
    for (int taken = 0; taken < ACCEPT_BATCH; ++taken) {
        if (stopping || !acceptor.is_open()) {
            return;
        }
        boost::asio::ip::tcp::endpoint peer;
        socklen_t length = static_cast<socklen_t>(peer.capacity());
        // Non-blocking from the start, and the peer's address with it: no further call for either.
        const int descriptor =
            ::accept4(acceptor.native_handle(), peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor < 0) {
            const int error = errno;
            if (error == EAGAIN) {
                waitForNextConnection();
                return;
            }
            // A connection that ended while it waited, or an interrupted call: take the next one.
            if (error == EINTR || error == ECONNABORTED || error == EPROTO) {
                continue;
            }
            acceptFailed(boost::system::error_code(error, boost::asio::error::get_system_category()));
            return;
        }
        acceptBackoff = std::chrono::milliseconds(0);
        peer.resize(std::min<std::size_t>(length, peer.capacity()));
        startConnection(descriptor, peer);
    }
    // More may be waiting: the worker's other work runs first.
    auto self = shared_from_this();
    boost::asio::post(ioContext, [self] { self->acceptWaiting(); });
}

void HTTPStreamingServer::waitForNextConnection() {
    auto self = shared_from_this();
    waitForConnections(ioContext, acceptor, [self](const boost::system::error_code& waitError) {
        if (waitError) {
            self->acceptFailed(waitError);
            return;
        }
        self->acceptWaiting();
    });
}

void HTTPStreamingServer::acceptFailed(const boost::system::error_code& error) {
    if (stopping) {
        // The stop cancelled the pending accept: nothing failed.
        LOG(spdlog::level::debug, "Accepting ended by the stop: {}", error.message());
        return;
    }
    // Out of descriptors and similar errors would otherwise spin: wait, doubling up to one second,
    // and log once per burst.
    if (acceptBackoff.count() == 0) {
        LOG(spdlog::level::err, "Failed to accept connection: {}", error.message());
        acceptBackoff = FIRST_ACCEPT_BACKOFF;
    } else {
        acceptBackoff = std::min(acceptBackoff * 2, MAX_ACCEPT_BACKOFF);
    }
    auto self = shared_from_this();
    acceptBackoffTimer.expires_after(acceptBackoff);
    acceptBackoffTimer.async_wait([this, self](const boost::system::error_code& waitError) {
        if (!waitError && !stopping) {
            acceptWaiting();
        }
    });
}

void HTTPStreamingServer::startConnection(int descriptor, const boost::asio::ip::tcp::endpoint& peer) {
    const DescriptorCeiling& descriptors = descriptorCeiling();
    if (descriptor >= descriptors.ceiling) {
        noteConnectionOverCeiling();
        // The request handler answers those of the lowest quarter of the reserve; above it no connection
        // is kept: a plain one gets the status line at once, a TLS one is closed.
        if (descriptor >= descriptors.answerLimit) {
            if (!listenSocket.tls) {
                answerFullAtOnce(descriptor);
            }
            ::close(descriptor);
            return;
        }
    }

    boost::asio::ip::tcp::socket socket(ioContext);
    boost::system::error_code error;
    adoptAcceptedSocket(socket, peer.protocol(), descriptor, error);
    if (error) {
        ::close(descriptor);
        LOG(spdlog::level::err, "Failed to start connection: {}", error.message());
        return;
    }
    try {
        if (listenSocket.tls) {
            std::make_shared<TLSSession>(std::move(socket), ioContext, serverTLSContext, strand, this, peer)->start();
        } else {
            handOverConnection(tls_socket_t(std::move(socket), serverTLSContext, false), peer);
        }
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "Failed to start connection: {}", escapeLogText(e.what()));
    }
}

void HTTPStreamingServer::stop() {
    stopping = true;
    try {
        acceptBackoffTimer.cancel();
        acceptor.cancel();
        acceptor.close();
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "{}", e.what());
    }
}

void HTTPStreamingServer::handOverConnection(tls_socket_t&& socket, const boost::asio::ip::tcp::endpoint& peer) {
    if (makeConnectionHandler) {
        makeConnectionHandler(std::move(socket), peer, *this);
    }
}
