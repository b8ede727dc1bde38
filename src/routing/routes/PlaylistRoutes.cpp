// Playlist files, metadata history and CORS preflight answers.

#include "routing/routes/PlaylistRoutes.h"

#include <boost/property_tree/detail/xml_parser_utils.hpp>

#include "HttpHelpers.h"
#include "ServerConfig.h"
#include "http/ContentTypes.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "routing/Exchange.h"
#include "routing/MetadataHistoryDocument.h"
#include "routing/RouteServices.h"
#include "routing/StatusJSON.h"
#include "stream/HTTPSourceSession.h"

namespace {

// Escapes the characters XML reserves, so that a stream name such as "Rock & Roll" reaches the
// document with its ampersand as an entity and a parser reads the original text back.
std::string xmlText(const std::string& text) {
    return boost::property_tree::xml_parser::encode_char_entities(text);
}

// What a playlist tells about the stream. The defaults are the answer for a mount without a live
// source: empty texts and 0 listeners.
struct StreamFacts {
    std::string name;
    std::string description;
    std::string genre;
    std::string contentType;
    std::size_t listeners = 0;
};

} // namespace

// Settles the host and the stream's facts first, then writes the body in the form that code
// selects. M3U uses the URL alone, PLS adds the name, and XSPF uses every fact.
void handlePlaylistRequest(Exchange& exchange, RouteServices& services, RequestCode code) {
    // The last branch below takes whatever is neither M3U nor PLS as XSPF, so other codes must be
    // turned away here.
    if (code != RequestCode::PlaylistM3U && code != RequestCode::PlaylistPLS && code != RequestCode::PlaylistXSPF) {
        exchange.reply(Reply::notFound());
        return;
    }
    const Request& request = exchange.currentRequest();
    std::string host;
    uint16_t port = 0;
    if (const auto it = request.headers.find("host"); it != request.headers.end()) {
        // The header may carry its own port.
        host = it->second;
    } else {
        // The configured name stands in for the missing header, with the port this connection came
        // in on.
        host = services.config().hostname;
        port = exchange.endpoints().localPort();
    }

    // A playlist is served whether or not the mount is live; what cannot be read stays empty.
    StreamFacts facts;
    if (const auto source = services.sources().findSource(request.path)) {
        const auto headers = source->getRequestHeaders();
        // A header the encoder did not send gives an empty text. The values are copied, so facts
        // stays valid once the source is let go.
        const auto take = [&headers](const char* name) {
            const auto it = headers.find(name);
            return it != headers.end() ? it->second : std::string();
        };
        facts.name = take("ice-name");
        facts.description = take("ice-description");
        facts.genre = take("ice-genre");
        facts.contentType = take("content-type");
        facts.listeners = services.listeners().getListenerCount(request.path);
    }

    const std::string streamUrl = makeAbsoluteUrl(exchange.connectionFacts().secure, port, host, request.path);
    std::string body;
    // Starts at the M3U type, which is why that branch leaves it alone.
    const std::string* contentType = &CONTENT_TYPE_M3U;
    if (code == RequestCode::PlaylistM3U) {
        body = streamUrl + "\r\n";
    } else if (code == RequestCode::PlaylistPLS) {
        contentType = &CONTENT_TYPE_PLS;
        // The format is plain key=value lines, so nothing is XML-escaped here. An offline mount
        // gives an empty "Title1=".
        body = "[playlist]\r\nFile1=" + streamUrl + "\r\nTitle1=" + facts.name + "\r\nNumberOfEntries=1\r\n";
    } else {
        contentType = &CONTENT_TYPE_XSPF;
        // Each text from the request or the encoder passes through xmlText, because one raw
        // ampersand or angle bracket would make the whole document ill-formed. The count is digits
        // only and needs no escaping.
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
    exchange.reply(Reply::ok(body, *contentType));
}

// Unlike a playlist, the history is built from the source session, so a mount without one is
// answered with 404.
void handleMetadataHistoryRequest(Exchange& exchange, RouteServices& services) {
    const auto source = services.sources().findSource(exchange.currentRequest().path);
    if (!source) {
        exchange.reply(Reply::notFound());
        return;
    }
    // One document per change of the history, shared by every reader: many readers cost no copies.
    exchange.reply(Reply::okShared(sharedMetadataHistoryJSON(source), CONTENT_TYPE_JSON));
}

// The answer is the same for every mount and reads nothing from the request. A browser may reuse
// it for up to 86400 seconds, which is 24 hours.
void handleCORSPreflight(Exchange& exchange, RouteServices&) {
    exchange.reply(Reply::bare(204, "No Content")
                       .header("Access-Control-Allow-Methods", "PUT, GET, HEAD, OPTIONS")
                       .header("Access-Control-Allow-Headers",
                               "Content-Type, Icy-Metadata, Authorization, X-Requested-With, Cache-Control")
                       .header("Access-Control-Max-Age", "86400"));
}
