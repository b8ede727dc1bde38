// The start of a metadata subscription (Server-Sent Events), which takes the connection over.

#include "ServerConfig.h"
#include "http/HTTPStreamingServer.h"
#include "http/SourceSessionMap.h"
#include "StreamingException.h"
#include "listener/HTTPSSEMetadataSession.h"
#include "listener/MetadataSubscriberLobby.h"
#include "logger.h"
#include "routing/HTTPSessionFactory.h"
#include "stream/HTTPSourceSession.h"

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
    auto connection = takeConnection();
    auto subscriber = std::make_shared<HTTPSSEMetadataSession>(std::move(connection.socket), server, source,
                                                               std::move(connection.request),
                                                               connection.clientAddress);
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
