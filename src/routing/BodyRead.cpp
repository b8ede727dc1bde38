// The body reads of a connection: the deadline cancels the socket's read, whose completion then ends the
// read as timed out.

#include "routing/BodyRead.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/read.hpp>

Reply bodyReadRefusal(BodyReadEnd end) {
    if (end == BodyReadEnd::TimedOut || end == BodyReadEnd::TooLarge) {
        Reply reply = end == BodyReadEnd::TimedOut ? Reply::bare(408, "Request Timeout")
                                                   : Reply::bare(413, "Content Too Large");
        // The rest of a late or oversized body may still arrive, and would be read as the next
        // request if the connection stayed open.
        reply.endsConnection = true;
        return reply;
    }
    return Reply::badRequest();
}

BodyRead::BodyRead(BodyReadPorts portsIn, Done doneIn) : ports(std::move(portsIn)), done(std::move(doneIn)) {}

void BodyRead::exactly(BodyReadPorts ports, std::string& bytes, uint64_t length,
                       std::chrono::steady_clock::duration deadline, Done done) {
    auto read = std::make_shared<BodyRead>(std::move(ports), std::move(done));
    const uint64_t have = bytes.size();
    // The whole body came with the head: done runs before this returns, and no timer is armed.
    if (have >= length) {
        read->end(BodyReadEnd::Done);
        return;
    }
    read->armDeadline(deadline);
    // Appends only what is missing: with a length of 1000 and 300 bytes present, it reads 700. The
    // string is held by reference, so the caller must keep it alive until done runs.
    boost::asio::async_read(
        read->ports.socket, boost::asio::dynamic_buffer(bytes, static_cast<std::size_t>(length)),
        boost::asio::transfer_exactly(static_cast<std::size_t>(length - have)),
        boost::asio::bind_executor(read->ports.strand, [read](const boost::system::error_code& error, std::size_t) {
            if (!read->readEnded(error)) {
                read->end(BodyReadEnd::Done);
            }
        }));
}

void BodyRead::passOver(BodyReadPorts ports, const HeadDecision& framing, uint64_t limit,
                        std::chrono::steady_clock::duration deadline, Done done) {
    auto read = std::make_shared<BodyRead>(std::move(ports), std::move(done));
    // Bytes that came with the head begin the body; any beyond it stay for the next request.
    const auto state = read->ports.intake.dropBody(framing, limit);
    // The other states end the read at once and need no deadline. It is armed once, so it covers
    // the whole body and not each read.
    if (state == RequestIntake::DropState::More) {
        read->armDeadline(deadline);
    }
    read->continuePassOver(state);
}

void BodyRead::armDeadline(std::chrono::steady_clock::duration deadline) {
    ports.timer.expires_after(deadline);
    ports.timer.async_wait(
        boost::asio::bind_executor(ports.strand, [self = shared_from_this()](const boost::system::error_code& error) {
            // An expiry already queued when the read ended can't be recalled by re-arming the
            // timer; the ended flag keeps it from cancelling a later read on this socket.
            if (error || self->ended || self->ports.closed()) {
                return;
            }
            // The read then completes as aborted and answers the time-out.
            self->timedOut = true;
            boost::system::error_code ignored;
            if (auto* layer = self->ports.socket.lowest_layer()) {
                layer->cancel(ignored);
            }
        }));
}

void BodyRead::continuePassOver(RequestIntake::DropState state) {
    if (state == RequestIntake::DropState::Done) {
        end(BodyReadEnd::Done);
        return;
    }
    if (state == RequestIntake::DropState::Malformed) {
        end(BodyReadEnd::Malformed);
        return;
    }
    if (state != RequestIntake::DropState::More) {
        end(BodyReadEnd::TooLarge);
        return;
    }
    auto self = shared_from_this();
    const auto room = ports.intake.readSpace();
    ports.socket.async_read_some(
        boost::asio::buffer(room.data(), room.size()),
        boost::asio::bind_executor(ports.strand, [self](const boost::system::error_code& error, std::size_t bytes) {
            if (self->readEnded(error)) {
                return;
            }
            // The intake must count the new bytes before passBody can judge them.
            self->ports.intake.received(bytes);
            self->continuePassOver(self->ports.intake.passBody());
        }));
}

bool BodyRead::readEnded(const boost::system::error_code& error) {
    // Checked first, because the cancelled read completes as operation_aborted and would otherwise
    // be reported as Closed. A read that succeeds just as the deadline fires also counts as timed
    // out.
    if (timedOut) {
        end(BodyReadEnd::TimedOut);
    } else if (error == boost::asio::error::operation_aborted || ports.closed()) {
        end(BodyReadEnd::Closed);
    } else if (error) {
        end(BodyReadEnd::Failed);
    } else {
        return false;
    }
    return true;
}

void BodyRead::end(BodyReadEnd how) {
    ended = true;
    // Moving the expiry cancels the pending wait. This comes before the report, since the callback
    // may use the timer again.
    ports.timer.expires_at(boost::asio::steady_timer::time_point::max());
    // Moved out so that the callback's captures are freed when this returns, even if a cancelled
    // timer handler still holds the read.
    auto report = std::move(done);
    report(how);
}
