// A metadata subscriber of one mount: Server-Sent Events or one JSON document, and its queued
// writes.

#include "listener/HTTPSSEMetadataSession.h"

#include <functional>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "http/HTTPStreamingServer.h"
#include "http/PollScheduler.h"
#include "listener/ListenerSessionOptions.h"
#include "listener/MetadataSubscriberLobby.h"
#include "stream/HTTPSourceSession.h"
#include "stream/MetadataJSON.h"
#include "stream/SourceMetadata.h"
#include "Timings.h"

HTTPSSEMetadataSession::HTTPSSEMetadataSession(tls_socket_t&& socketIn, HTTPStreamingServer* serverIn,
                                               std::shared_ptr<HTTPSourceSession> sourceIn, Request&& requestIn,
                                               std::string clientAddress, Options options)
    : HTTPSession(std::move(socketIn), serverIn, std::move(requestIn), std::move(clientAddress)),
      subscriberId(ListenerIdGenerator::instance().next()),
      sendBuffer(options.sendBuffer != 0 ? options.sendBuffer : ListenerSessionOptions::defaultSendBuffer),
      noProgressTimeout(options.noProgressTimeout != std::chrono::steady_clock::duration::zero()
                            ? options.noProgressTimeout
                            : std::chrono::steady_clock::duration(tavl::timings().sseNoProgress)),
      subscriberStrand(serverIn->ioContext),
      source(std::move(sourceIn)),
      keepaliveTimer(serverIn->ioContext),
      progressTimer(serverIn->ioContext),
      awayTimer(serverIn->ioContext) {
    // Every handler of this session, writes and the keep-alive alike, runs on its own strand.
    strand = &subscriberStrand;
}

HTTPSSEMetadataSession::~HTTPSSEMetadataSession() = default;

std::shared_ptr<HTTPSSEMetadataSession> HTTPSSEMetadataSession::self() {
    return std::dynamic_pointer_cast<HTTPSSEMetadataSession>(shared_from_this());
}

void HTTPSSEMetadataSession::start() {
    if (tls_socket_t::tcp::socket* tcp = socket.lowest_layer(); tcp != nullptr) {
        // A fixed send buffer, as stream listeners have: left to the kernel's tuning, a subscriber that
        // stops reading would be granted megabytes, and its writes would keep completing.
        boost::system::error_code ignored;
        tcp->set_option(boost::asio::socket_base::send_buffer_size(sendBuffer), ignored);
    }
    // Called on the accepting connection's strand; the session's own work starts on its strand.
    auto me = self();
    boost::asio::dispatch(*strand, [me] {
        const auto it = me->requestHeaders.find("accept");
        if (it != me->requestHeaders.end() && it->second.find("text/event-stream") != std::string::npos) {
            me->sendEventStreamOKResponse();
        } else {
            me->sendMetadataJSONResponse();
        }
    });
}

void HTTPSSEMetadataSession::sendEventStreamOKResponse() {
    writeResponseHeaders(200, "OK", std::string(), CONTENT_TYPE_EVENT_STREAM, 0, true, {});
    startWrite({std::make_shared<const std::string>(std::move(writeBuffer))}, WriteKind::Head);
    writeBuffer.clear();
}

void HTTPSSEMetadataSession::sendMetadataJSONResponse() {
    std::string body;
    if (source) {
        const SourceMetadata current = source->getCurrentMetadata();
        body = buildMetadataEventJSON(current.song, current.metadata);
    } else {
        body = buildMetadataEventJSON(std::string(), nullptr);
    }
    writeResponseHeaders(200, "OK", body, CONTENT_TYPE_JSON, 0, false, {});
    startWrite({std::make_shared<const std::string>(std::move(writeBuffer))}, WriteKind::Answer);
    writeBuffer.clear();
}

void HTTPSSEMetadataSession::sendMetadata() {
    if (closed || !socket.is_open() || !source) {
        return;
    }
    if (enqueue(source->getMetadataEvent())) {
        takeQueued();
    }
}

void HTTPSSEMetadataSession::sendMetadata(const std::string& event) {
    sendMetadata(std::make_shared<const std::string>(event));
}

void HTTPSSEMetadataSession::sendMetadata(EventText event) {
    if (closed || !socket.is_open() || !event) {
        return;
    }
    if (enqueue(std::move(event))) {
        auto me = self();
        boost::asio::post(*strand, [me] { me->takeQueued(); });
    }
}

bool HTTPSSEMetadataSession::enqueue(EventText event) {
    if (!event) {
        return false;
    }
    std::lock_guard lock(queueMutex);
    if (lastEvent && (event == lastEvent || *event == *lastEvent)) {
        return false;
    }
    lastEvent = event;
    queueBytes += event->size();
    queue.push_back(std::move(event));
    while (queue.size() > queueLimit || (queue.size() > 1 && queueBytes > queueByteLimit)) {
        queueBytes -= queue.front()->size();
        queue.pop_front();
    }
    if (takePosted) {
        return false;
    }
    takePosted = true;
    return true;
}

void HTTPSSEMetadataSession::takeQueued() {
    {
        std::lock_guard lock(queueMutex);
        takePosted = false;
    }
    // Events that arrive before the stream's head is out, or behind a write, wait for its completion.
    if (!closed && streaming && !writing) {
        writeQueued();
    }
}

void HTTPSSEMetadataSession::writeQueued() {
    std::vector<EventText> texts;
    {
        std::lock_guard lock(queueMutex);
        texts.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
        queue.clear();
        queueBytes = 0;
    }
    if (!texts.empty()) {
        startWrite(std::move(texts), WriteKind::Event);
    }
}

void HTTPSSEMetadataSession::startWrite(std::vector<EventText> texts, WriteKind kind) {
    writing = true;
    inFlight = std::move(texts);
    inFlightIndex = 0;
    inFlightOffset = 0;
    inFlightKind = kind;
    progressDeadline = std::chrono::steady_clock::now() + noProgressTimeout;
    if (!progressWaitPending) {
        armProgressTimer();
    }
    writeSome();
}

void HTTPSSEMetadataSession::writeSome() {
    gather.clear();
    for (std::size_t i = inFlightIndex; i < inFlight.size(); ++i) {
        const std::size_t skip = i == inFlightIndex ? inFlightOffset : 0;
        gather.emplace_back(inFlight[i]->data() + skip, inFlight[i]->size() - skip);
    }
    auto me = self();
    socket.async_write_some(gather, boost::asio::bind_executor(*strand, [me](const boost::system::error_code& error,
                                                                              std::size_t bytes) {
                                me->onWritten(error, bytes);
                            }));
}

void HTTPSSEMetadataSession::onWritten(const boost::system::error_code& error, std::size_t bytes) {
    // The access log counts what followed the head, as before.
    (inFlightKind == WriteKind::Event ? bytesSent : bytesWritten) += bytes;
    if (error || closed) {
        writing = false;
        inFlight.clear();
        if (error) {
            handleError(error);
        }
        return;
    }
    if (bytes > 0) {
        progressDeadline = std::chrono::steady_clock::now() + noProgressTimeout;
    }
    while (bytes > 0 && inFlightIndex < inFlight.size()) {
        const std::size_t rest = inFlight[inFlightIndex]->size() - inFlightOffset;
        if (bytes < rest) {
            inFlightOffset += bytes;
            break;
        }
        bytes -= rest;
        ++inFlightIndex;
        inFlightOffset = 0;
    }
    if (inFlightIndex < inFlight.size()) {
        writeSome();
        return;
    }
    writing = false;
    inFlight.clear();
    switch (inFlightKind) {
    case WriteKind::Answer:
        finishResponse();
        return;
    case WriteKind::Head: {
        streaming = true;
        watchForHangUp();
        // The current metadata first; events that came in meanwhile are older or the same.
        {
            std::lock_guard lock(queueMutex);
            queue.clear();
            queueBytes = 0;
            lastEvent.reset();
        }
        // Waiting for the mount's source, the stream has only its keepalives to send.
        if (!source) {
            scheduleKeepalive();
            return;
        }
        sendMetadata();
        return;
    }
    case WriteKind::Event:
        scheduleKeepalive();
        writeQueued();
        return;
    }
}

void HTTPSSEMetadataSession::watchForHangUp() {
    auto me = self();
    socket.async_read_some(boost::asio::buffer(peerBytes),
                           boost::asio::bind_executor(*strand, [me](const boost::system::error_code& error,
                                                                    std::size_t bytes) { me->onPeerRead(error, bytes); }));
}

void HTTPSSEMetadataSession::onPeerRead(const boost::system::error_code& error, std::size_t bytes) {
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    // End of stream, a reset or a TLS close: the peer has gone.
    if (error) {
        close();
        return;
    }
    if (closed) {
        return;
    }
    // A subscriber has nothing to say after its request; one that keeps talking is let go.
    peerBytesRead += bytes;
    if (peerBytesRead > maxPeerBytes) {
        close();
        return;
    }
    watchForHangUp();
}

void HTTPSSEMetadataSession::armProgressTimer() {
    progressWaitPending = true;
    // On the poll ticks' grid (at most one slot late), the deadline shares a tick's wake-up.
    progressTimer.expires_at(PollScheduler::onSlotGrid(progressDeadline));
    auto me = self();
    progressTimer.async_wait(boost::asio::bind_executor(
        *strand, [me](const boost::system::error_code& error) { me->onProgressTimer(error); }));
}

void HTTPSSEMetadataSession::onProgressTimer(const boost::system::error_code& error) {
    progressWaitPending = false;
    if (error || closed || !writing) {
        return;
    }
    // The deadline moved on while the wait was pending: wait for the rest.
    if (std::chrono::steady_clock::now() < progressDeadline) {
        armProgressTimer();
        return;
    }
    // What waits in the send buffer would never be read: the connection is reset, so that the kernel
    // frees it at once rather than keep it for a peer that holds the connection open.
    if (tls_socket_t::tcp::socket* tcp = socket.lowest_layer(); tcp != nullptr) {
        boost::system::error_code ignored;
        tcp->set_option(boost::asio::socket_base::linger(true, 0), ignored);
    }
    close();
}

void HTTPSSEMetadataSession::scheduleKeepalive() {
    if (closed) {
        return;
    }
    keepaliveTimer.expires_after(tavl::timings().sseKeepalive);
    auto me = self();
    keepaliveTimer.async_wait(boost::asio::bind_executor(
        *strand, [me](const boost::system::error_code& error) { me->sendKeepalive(error); }));
}

void HTTPSSEMetadataSession::sendKeepalive(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    if (error) {
        close();
        return;
    }
    // A write in flight is traffic enough; its completion schedules the next comment.
    if (closed || writing) {
        return;
    }
    static const EventText keepalive = std::make_shared<const std::string>(": keepalive\n\n");
    startWrite({keepalive}, WriteKind::Event);
}

bool HTTPSSEMetadataSession::close() { return closeSubscription(true); }

bool HTTPSSEMetadataSession::closeSubscription(bool removeFromSource) {
    if (!HTTPSession::close()) {
        return false;
    }
    addressShare.reset();
    detachFromSource(removeFromSource);
    return true;
}

void HTTPSSEMetadataSession::detachFromSource(bool removeFromSource) {
    auto me = self();
    // The timers and the source pointer belong to the session's strand.
    boost::asio::dispatch(*strand, [me, removeFromSource] {
        me->keepaliveTimer.cancel();
        me->progressTimer.cancel();
        me->awayTimer.cancel();
        if (me->source && removeFromSource) {
            me->source->removeMetadataSubscriber(me->subscriberId);
        }
        me->source.reset();
        MetadataSubscriberLobby::instance().remove(me->subscriberId);
    });
}

void HTTPSSEMetadataSession::waitForSource(std::chrono::steady_clock::time_point closeAt) {
    auto me = self();
    boost::asio::post(*strand, [me, closeAt] {
        if (me->closed) {
            return;
        }
        me->source.reset();
        me->awayTimer.expires_at(closeAt);
        me->awayTimer.async_wait(boost::asio::bind_executor(
            *me->strand, [me](const boost::system::error_code& error) { me->onAwayTimer(error); }));
    });
}

void HTTPSSEMetadataSession::onAwayTimer(const boost::system::error_code& error) {
    if (error || closed || source) {
        return;
    }
    close();
}

void HTTPSSEMetadataSession::attachToSource(std::shared_ptr<HTTPSourceSession> next) {
    auto me = self();
    boost::asio::post(*strand, [me, next = std::move(next)] {
        if (me->closed) {
            // Closed on its way over: it leaves the map the lobby put it in.
            next->removeMetadataSubscriber(me->subscriberId);
            return;
        }
        me->awayTimer.cancel();
        me->source = next;
        // A stream whose head is still going out sends the current metadata when the head is done.
        if (me->streaming) {
            me->sendMetadata();
        }
    });
}
