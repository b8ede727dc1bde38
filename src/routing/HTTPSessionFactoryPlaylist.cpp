// Playlist files pointing at a mount's stream, the mount's metadata history, and the start of a
// metadata subscription (Server-Sent Events), which takes the connection over.

#include <boost/property_tree/detail/xml_parser_utils.hpp>

#include "ServerConfig.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "StreamingException.h"
#include "listener/HTTPSSEMetadataSession.h"
#include "listener/MetadataSubscriberLobby.h"
#include "logger.h"
#include "routing/HTTPSessionFactory.h"
#include "routing/StatusJSON.h"
#include "stream/HTTPSourceSession.h"

namespace {

std::string xmlText(const std::string& text) {
    return boost::property_tree::xml_parser::encode_char_entities(text);
}


struct StreamFacts {
    std::string name;
    std::string description;
    std::string genre;
    std::string contentType;
    std::size_t listeners = 0;
};

} // namespace

void HTTPSessionFactory::handlePlaylistRequest(RequestCode code) {
    if (code != RequestCode::PlaylistM3U && code != RequestCode::PlaylistPLS && code != RequestCode::PlaylistXSPF) {
        sendNotFound();
        return;
    }
    uint16_t localPort = 0;
    if (auto* layer = socket.lowest_layer()) {
        boost::system::error_code error;
        const auto local = layer->local_endpoint(error);
        if (!error) {
            localPort = local.port();
        }
    }
    std::string host;
    uint16_t port = 0;
    if (const auto it = requestHeaders.find("host"); it != requestHeaders.end()) {
        // The header may carry its own port.
        host = it->second;
    } else {
        host = getConfig()->hostname;
        port = localPort;
    }

    // A playlist is served whether or not the mount is live; what cannot be read stays empty.
    StreamFacts facts;
    if (const auto source = server->sourceSessions->findSource(request.path)) {
        const auto headers = source->getRequestHeaders();
        const auto take = [&headers](const char* name) {
            const auto it = headers.find(name);
            return it != headers.end() ? it->second : std::string();
        };
        facts.name = take("ice-name");
        facts.description = take("ice-description");
        facts.genre = take("ice-genre");
        facts.contentType = take("content-type");
        if (server->listenerRegistry != nullptr) {
            facts.listeners = server->listenerRegistry->getListenerCount(request.path);
        }
    }

    const std::string streamUrl = makeAbsoluteUrl(isSecureRequest(), port, host, request.path);
    std::string body;
    const std::string* contentType = &CONTENT_TYPE_M3U;
    if (code == RequestCode::PlaylistM3U) {
        body = streamUrl + "\r\n";
    } else if (code == RequestCode::PlaylistPLS) {
        contentType = &CONTENT_TYPE_PLS;
        body = "[playlist]\r\nFile1=" + streamUrl + "\r\nTitle1=" + facts.name + "\r\nNumberOfEntries=1\r\n";
    } else {
        contentType = &CONTENT_TYPE_XSPF;
        body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
               "<playlist xmlns=\"http://xspf.org/ns/0/\" version=\"1\">\r\n"
               "  <title/>\r\n"
               "  <creator/>\r\n"
               "  <trackList>\r\n"
               "    <track>\r\n"
               "      <location>" +
               xmlText(streamUrl) +
               "</location>\r\n"
               "      <title/>\r\n"
               "      <annotation>Stream Title: " +
               xmlText(facts.name) + "\r\nStream Description: " + xmlText(facts.description) +
               "\r\nContent Type: " + xmlText(facts.contentType) +
               "\r\nCurrent Listeners: " + std::to_string(facts.listeners) +
               "\r\nPeak Listeners: 0\r\nStream Genre: " + xmlText(facts.genre) +
               "\r\n"
               "      </annotation>\r\n"
               "    </track>\r\n"
               "  </trackList>\r\n"
               "</playlist>\r\n";
    }
    sendStringResponse(200, "OK", body, *contentType, 0, {});
}

void HTTPSessionFactory::handleMetadataHistoryRequest() {
    const auto source = liveSourceOrNotFound();
    if (!source) {
        return;
    }
    sendStringResponse(200, "OK", buildMetadataHistoryJSON(source), CONTENT_TYPE_JSON, 0, {});
}

void HTTPSessionFactory::handleSSEMetadataRequest() {
    auto source = server->sourceSessions->findSource(request.path);
    const auto accept = requestHeaders.find("accept");
    const bool eventStream =
        accept != requestHeaders.end() && accept->second.find("text/event-stream") != std::string::npos;
    const std::string mount = request.path;
    // Without a source only an event stream waits, and only on a mount that is configured or had a source
    // lately; a one-off JSON answer has nothing to tell.
    if (!source) {
        bool configured = false;
        try {
            configured = getConfig()->getMountConfig(mount) != nullptr;
        } catch (const MountNotConfiguredException&) {
        }
        if (!eventStream || !MetadataSubscriberLobby::instance().canWait(mount, configured)) {
            sendNotFound();
            return;
        }
    }
    requestTimer.cancel();
    auto subscriber = std::make_shared<HTTPSSEMetadataSession>(std::move(socket), server, source, std::move(request),
                                                               clientAddress);
    // The connection belongs to the subscriber now; the factory writes and reads nothing more.
    closed = true;
    if (source) {
        source->addMetadataSubscriber(subscriber);
    } else {
        MetadataSubscriberLobby::instance().wait(mount, subscriber);
        // A source that arrived since the look-up has already taken the lobby's subscribers: it takes this one.
        if (auto arrived = server->sourceSessions->findSource(mount)) {
            MetadataSubscriberLobby::instance().adopt(arrived);
        }
    }
    subscriber->start();
}
