#include "listener/HTTPSSEMetadataSession.h"

#include <functional>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "http/HTTPStreamingServer.h"
#include "stream/HTTPSourceSession.h"
#include "stream/SourceMetadata.h"

namespace {
constexpr auto keepaliveInterval = std::chrono::seconds(25);
}

std::string formatSSEEvent(const std::string& json) {
    return "data: " + json + "\nid: " + std::to_string(std::hash<std::string>{}(json)) + "\n\n";
}

std::string buildMetadataEventJSON(const std::string& song, const std::shared_ptr<SourceMetadataMap>& metadata) {
    nlohmann::json ext = nlohmann::json::object();
    if (metadata) {
        for (const auto& [key, value] : *metadata) {
            ext[key] = value;
        }
    }
    // Member order is fixed ("metadata" first), so the object is written by hand around the two values.
    const auto dump = [](const nlohmann::json& value) {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    return "{\"metadata\":" + dump(nlohmann::json(song)) + ",\"metadata_ext\":" + dump(ext) + "}";
}

HTTPSSEMetadataSession::HTTPSSEMetadataSession(tls_socket_t&& socketIn, HTTPStreamingServer* serverIn,
                                               std::shared_ptr<HTTPSourceSession> sourceIn, const std::string& pathIn,
                                               std::map<std::string, std::string> headers, std::string clientAddress,
                                               std::string requestLineIn)
    : HTTPSession(std::move(socketIn), serverIn, requestLineIn, pathIn, std::move(headers), std::move(clientAddress)),
      subscriberId(ListenerIdGenerator::instance().next()),
      subscriberStrand(serverIn->ioContext),
      source(std::move(sourceIn)),
      keepaliveTimer(serverIn->ioContext) {
    // Every handler of this session, writes and the keep-alive alike, runs on its own strand.
    strand = &subscriberStrand;
}

HTTPSSEMetadataSession::~HTTPSSEMetadataSession() = default;

std::shared_ptr<HTTPSSEMetadataSession> HTTPSSEMetadataSession::self() {
    return std::dynamic_pointer_cast<HTTPSSEMetadataSession>(shared_from_this());
}

void HTTPSSEMetadataSession::start() {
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
    auto me = self();
    sendResponseHeadersThenCallback(200, "OK", "Content-Type: text/event-stream; charset=UTF-8\r\n", 0, {}, [me] {
        me->streaming = true;
        me->sendMetadata();
    });
}

void HTTPSSEMetadataSession::sendMetadataJSONResponse() {
    const std::string body = source ? buildMetadataEventJSON(source->getSong(), source->getMetadata())
                                    : buildMetadataEventJSON(std::string(), nullptr);
    sendStringResponse(200, "OK", body, "Content-Type: application/json; charset=UTF-8\r\n", 0, {});
}

void HTTPSSEMetadataSession::sendMetadata() {
    if (closed || !socket.is_open() || !source) {
        return;
    }
    queueWrite(formatSSEEvent(buildMetadataEventJSON(source->getSong(), source->getMetadata())));
}

void HTTPSSEMetadataSession::sendMetadata(const std::string& event) {
    if (closed || !socket.is_open()) {
        return;
    }
    auto me = self();
    boost::asio::post(*strand, [me, event] { me->queueWrite(event); });
}

void HTTPSSEMetadataSession::queueWrite(std::string text) {
    if (closed) {
        return;
    }
    const bool keepalive = text.front() == ':';
    if (!keepalive) {
        if (text == lastEvent) {
            return;
        }
        lastEvent = text;
    }
    if (pending.size() >= backlogLimit) {
        close();
        return;
    }
    // Events that arrive before the stream's head is out wait behind it.
    pending.push_back(std::move(text));
    if (streaming && !writing) {
        writeNext();
    }
}

void HTTPSSEMetadataSession::writeNext() {
    if (closed || pending.empty()) {
        writing = false;
        return;
    }
    writing = true;
    inFlight = std::move(pending.front());
    pending.pop_front();
    auto me = self();
    boost::asio::async_write(socket, boost::asio::buffer(inFlight),
                             boost::asio::bind_executor(*strand, [me](const boost::system::error_code& error,
                                                                      std::size_t n) {
                                 me->bytesSent += n;
                                 if (error) {
                                     me->writing = false;
                                     me->handleError(error);
                                     return;
                                 }
                                 me->scheduleKeepalive();
                                 me->writeNext();
                             }));
}

void HTTPSSEMetadataSession::scheduleKeepalive() {
    if (closed) {
        return;
    }
    keepaliveTimer.expires_after(keepaliveInterval);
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
    queueWrite(": keepalive\n\n");
}

bool HTTPSSEMetadataSession::close() { return closeSubscription(true); }

bool HTTPSSEMetadataSession::closeSubscription(bool removeFromSource) {
    if (!HTTPSession::close()) {
        return false;
    }
    detachFromSource(removeFromSource);
    return true;
}

void HTTPSSEMetadataSession::detachFromSource(bool removeFromSource) {
    auto me = self();
    // The timer and the source pointer belong to the session's strand.
    boost::asio::dispatch(*strand, [me, removeFromSource] {
        me->keepaliveTimer.cancel();
        if (me->source && removeFromSource) {
            me->source->removeMetadataSubscriber(me->subscriberId);
        }
        me->source.reset();
    });
}
