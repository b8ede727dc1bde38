#pragma once

// Reads of a request body on its connection, each under a deadline on the connection's timer: exactly a
// length of bytes, or a body that its route does not take passed over through the intake.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/tls_socket.h"
#include "http/RequestFraming.h"
#include "http/RequestIntake.h"
#include "routing/Reply.h"

// How a body read ended.
enum class BodyReadEnd {
    // The body is in, or passed over.
    Done,
    // The deadline came first.
    TimedOut,
    // The read failed: the connection ended before the body's end.
    Failed,
    // The connection closed meanwhile.
    Closed,
    // A chunked body that breaks its framing.
    Malformed,
    // A body over the limit.
    TooLarge,
};

// The answer to a body read that ended neither Done nor Closed, after which the connection closes: 408
// for the time-out, 413 for a body over the limit, else 400.
Reply bodyReadRefusal(BodyReadEnd end);

// The parts of the connection a body read uses; closed says whether the connection has closed, and
// keeps its owner alive until the read has ended.
struct BodyReadPorts {
    tls_socket_t& socket;
    boost::asio::io_context::strand& strand;
    boost::asio::steady_timer& timer;
    RequestIntake& intake;
    std::function<bool()> closed;
};

// One body read, kept alive by its pending handlers; used only on the connection's strand. done runs once
// on the strand, the timer disarmed by then (at once when the intake held the whole body).
class BodyRead : public std::enable_shared_from_this<BodyRead> {
public:
    using Done = std::function<void(BodyReadEnd)>;

    // Reads into bytes (which holds what came with the head) until it holds length bytes.
    static void exactly(BodyReadPorts ports, std::string& bytes, uint64_t length,
                        std::chrono::steady_clock::duration deadline, Done done);
    // Reads and drops the body the framing announces, up to limit bytes; what follows it stays in the
    // intake for the next request.
    static void passOver(BodyReadPorts ports, const HeadDecision& framing, uint64_t limit,
                         std::chrono::steady_clock::duration deadline, Done done);

    BodyRead(BodyReadPorts ports, Done done);

private:
    void armDeadline(std::chrono::steady_clock::duration deadline);
    void continuePassOver(RequestIntake::DropState state);
    // Ends the read after a completion: the time-out, a closed connection or a failure, else nothing.
    bool readEnded(const boost::system::error_code& error);
    void end(BodyReadEnd how);

    BodyReadPorts ports;
    Done done;
    bool ended = false;
    bool timedOut = false;
};
