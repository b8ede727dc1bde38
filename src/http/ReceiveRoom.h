#pragma once

// The buffer of a connection's request reads, which lets the reactor know when a read drained the socket:
// the next read then waits for the reactor's report of new bytes instead of first trying a receive that
// finds nothing (a system call per keep-alive request).

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <span>
#include <sys/socket.h>
#include <type_traits>

namespace tavl {

// One buffer, as a sequence of its own type so that the receive operation below is used for it alone.
class ReceiveRoom {
public:
    using value_type = boost::asio::mutable_buffer;
    using const_iterator = const boost::asio::mutable_buffer*;

    explicit ReceiveRoom(std::span<char> room) : buffer(room.data(), room.size()) {}
    const_iterator begin() const { return &buffer; }
    const_iterator end() const { return &buffer + 1; }

    boost::asio::mutable_buffer buffer;
};

// Has the kernel report with each receive the bytes still queued on the socket; a received end of
// stream counts as one. Set on a listening socket, it holds for every connection accepted from it
// (the kernel copies a listener's TCP options into them). Without it (an older kernel) every read keeps
// the library's own behaviour.
template <typename Socket>
void enableQueueReports(Socket& socket) {
    const int on = 1;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof(on));
}

} // namespace tavl

namespace boost::asio::detail {

static_assert(std::is_same_v<reactor, epoll_reactor>);

// The I/O library's receive, made with recvmsg so that the kernel's queue report comes back with the
// bytes. A read that leaves nothing queued returns "exhausted": the edge-triggered reactor then tries
// no receive at once for the socket's next read, and reports the next bytes or end of stream when they
// come (bytes that arrive during this receive are reported as well). Every other outcome is the library's.
template <>
class reactive_socket_recv_op_base<tavl::ReceiveRoom> : public reactor_op {
public:
    reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                                 socket_ops::state_type state, const tavl::ReceiveRoom& buffers,
                                 socket_base::message_flags flags, func_type complete_func)
        : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
          socket_(socket),
          state_(state),
          buffers_(buffers),
          flags_(flags) {}

    static status do_perform(reactor_op* base) {
        auto* o = static_cast<reactive_socket_recv_op_base*>(base);
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        for (;;) {
            iovec part{o->buffers_.buffer.data(), o->buffers_.buffer.size()};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            const ssize_t bytes = ::recvmsg(o->socket_, &message, o->flags_);
            if (bytes < 0) {
                const int code = errno;
                if (code == EINTR) {
                    continue;
                }
                if (code == EAGAIN) { // the same code as EWOULDBLOCK on Linux
                    return not_done;
                }
                o->ec_ = boost::system::error_code(code, boost::asio::error::get_system_category());
                o->bytes_transferred_ = 0;
                return done;
            }
            o->ec_.assign(0, o->ec_.category());
            o->bytes_transferred_ = static_cast<std::size_t>(bytes);
            const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
            if (stream && bytes == 0) {
                o->ec_ = boost::asio::error::eof;
                return done_and_exhausted;
            }
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
                    int queued = 0;
                    std::memcpy(&queued, CMSG_DATA(c), sizeof(queued));
                    return stream && queued == 0 ? done_and_exhausted : done;
                }
            }
            return done;
        }
    }

private:
    socket_type socket_;
    socket_ops::state_type state_;
    tavl::ReceiveRoom buffers_;
    socket_base::message_flags flags_;
};

} // namespace boost::asio::detail
