// Metadata updates (the legacy GET form and the multipart POST form), their answers, and the forwarding
// of a legacy update for a relayed mount without a live source to the mount's origin server.

#include "routing/routes/MetadataRoutes.h"

#include <openssl/ssl.h>

#include <cctype>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/beast/http/verb.hpp>

#include "JSONInput.h"
#include "MountConfig.h"
#include "ServerConfig.h"
#include "TextSanitize.h"
#include "Timings.h"
#include "client/BeastHTTPFactory.h"
#include "client/OneShotRequest.h"
#include "http/ContentTypes.h"
#include "http/SourceSessionMap.h"
#include "logger.h"
#include "routing/Exchange.h"
#include "routing/FormBody.h"
#include "routing/MetadataUpdateBounds.h"
#include "routing/RequestClassifier.h"
#include "routing/RouteServices.h"
#include "stream/HTTPSourceSession.h"
#include "stream/MetadataJSON.h"
#include "stream/SourceMetadata.h"

namespace {

using Fields = std::map<std::string, std::string>;

// The answer to a successful update in both forms, the POST form included.
const std::string metadataUpdateSuccess = "<?xml version=\"1.0\"?>\n<iceresponse>\n  <message>Metadata update "
                                          "successful</message>\n  <return>1</return>\n</iceresponse>\n";

// An absent field and an empty one both read as an empty string. Callers that must tell them apart
// use count or find instead.
std::string queryValue(const Fields& query, const char* name) {
    const auto it = query.find(name);
    return it != query.end() ? it->second : std::string();
}


// The mount as a piece of the discovery URL: unreserved characters and "/" stay, everything else is
// percent-encoded, so the mount cannot add query parameters or another path to the request.
std::string encodeMountForUrl(const std::string& mountName) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : mountName) {
        // Converted first because isalnum is undefined for negative values, and a plain char may
        // be negative for bytes above 127. The shift below would index out of the table for the
        // same reason.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += c;
        } else {
            // Each byte is encoded by itself, high half first. For byte 0xC3 the shift gives 12
            // and the mask gives 3, so the text is "%C3"; a space, 0x20, becomes "%20".
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

// Request headers that belong to this hop only; the one-shot client writes its own Host line.
bool isHopHeader(const std::string& name) {
    // Names are compared exactly and must be in lower case. content-length is on the list because
    // the forwarded request is a GET without a body, and the client's length would announce bytes
    // that do not follow.
    static const char* const names[] = {"host",    "connection",        "keep-alive", "proxy-connection",
                                        "te",      "trailer",           "upgrade",    "transfer-encoding",
                                        "expect",  "proxy-authorization", "content-length"};
    for (const char* hop : names) {
        if (name == hop) {
            return true;
        }
    }
    return false;
}

// The origin's answer as the client receives it. The one-shot client hands over a de-chunked body, so a
// chunked framing line is replaced by the body's length.
std::string relayedAnswer(const std::string& head, const std::string& body, bool withBody) {
    std::string out;
    bool chunked = false;
    bool hasLength = false;
    std::size_t begin = 0;
    while (begin <= head.size()) {
        std::size_t end = head.find("\r\n", begin);
        if (end == std::string::npos) {
            end = head.size();
        }
        const std::string line = head.substr(begin, end - begin);
        // The lower-case copy is for comparing only; the line goes out in the origin's own
        // spelling.
        const std::string lower = boost::algorithm::to_lower_copy(line);
        if (boost::algorithm::starts_with(lower, "transfer-encoding:")) {
            chunked = true;
        } else {
            hasLength |= boost::algorithm::starts_with(lower, "content-length:");
            // The separator goes in front of each line but the first. The text therefore ends
            // without a line break, which the length line and the closing blank line below rely
            // on.
            if (!out.empty()) {
                out += "\r\n";
            }
            out += line;
        }
        // On a last line without a line break, end is the size of the head, so begin moves past it
        // and the loop stops.
        begin = end + 2;
    }
    // A head of "HTTP/1.1 200 OK" and "Transfer-Encoding: chunked" with a 5-byte body becomes the
    // status line followed by "Content-Length: 5". A length the origin sent itself is kept and no
    // second one is added. Without a body to send, the line still gives the body's real size, as a
    // HEAD answer may.
    if (chunked && !hasLength) {
        out += "\r\nContent-Length: " + std::to_string(body.size());
    }
    out += "\r\n\r\n";
    if (withBody) {
        out += body;
    }
    return out;
}

} // namespace

// ---- Answers

void sendMetadataUpdateSuccess(Exchange& exchange) {
    exchange.reply(Reply::ok(metadataUpdateSuccess, CONTENT_TYPE_XML));
}

int tlsMetadataOffset(const std::optional<TLSPath>& path, double bitrateKbps) {
    // Without TLS path data there is nothing to compute from, and the update carries no offset.
    if (!path) {
        return 0;
    }
    // The bytes the source sends during one round trip: what a player hears while the update travels.
    const double perTrip = bitrateKbps * 1024.0 * path->roundTripMicros / 1000000.0;
    const int value = static_cast<int>(perTrip);
    // A full TLS 1.2 handshake takes two round trips and a TLS 1.3 handshake one, so the value
    // counts twice or once: 6553 gives 13106 for TLS 1.2 and 6553 for TLS 1.3. A path with another
    // version gets 0.
    if (path->version == TLS1_2_VERSION) {
        return 2 * value;
    }
    if (path->version == TLS1_3_VERSION) {
        return value;
    }
    return 0;
}

// Joins the sender's connection with the source's bitrate at the moment of the update. Both forms
// call it right before updateMetadata, when the source has just been looked up again.
int computeTLSMetadataOffset(Exchange& exchange, const std::shared_ptr<HTTPSourceSession>& source) {
    if (!source) {
        return 0;
    }
    return tlsMetadataOffset(exchange.tlsPath(), static_cast<double>(source->bitrate.load()));
}

// Shared by the apply closures of both forms, from their catch blocks. The mount name and the
// error text can carry what the client sent, so both are escaped before they reach the log.
void answerFailedMetadataUpdate(Exchange& exchange, const std::string& mountName, const std::exception& error) {
    LOG(spdlog::level::err, "{}: Metadata update failed: {}", escapeLogText(mountName), escapeLogText(error.what()));
    auto self = exchange.share();
    exchange.answerFailure([self] { self->reply(Reply::internalServerError()); });
}

// ---- The legacy form: GET /admin/metadata?mount=...&mode=updinfo&song=...

void handleLegacySourceMetadataUpdate(Exchange& exchange, RouteServices& services) {
    auto self = exchange.share();
    auto* routeServices = &services;
    // Has to run before the lookups below, since the mount, the mode and the metadata itself all
    // travel in the query.
    parseQueryString(exchange.currentRequest());
    const Fields& query = exchange.currentRequest().queryParams;
    const auto mountIt = query.find("mount");
    // The name is validated before it is used further: from here on it goes into log lines and
    // into the discovery URL.
    if (mountIt == query.end() || !isValidMountName(mountIt->second)) {
        exchange.reply(Reply::badRequest());
        return;
    }
    const std::string mountName = mountIt->second;
    if (!services.sources().findSource(mountName)) {
        // proxyMetadataRequestToOrigin puts this mark on what it forwards. Without the test, two
        // servers that each take the other for the origin would pass an update back and forth
        // while neither has the source.
        if (query.count("x-tavl-proxied") != 0) {
            exchange.reply(Reply::internalServerError());
            LOG(spdlog::level::err, "{}: Metadata request already proxied to us and no source is connected, ignoring.",
                mountName);
            return;
        }
        // Without a discovery URL there is no way to learn the origin, so the mount simply has no
        // source.
        if (services.config().streamOriginDiscoveryUrl.empty()) {
            exchange.reply(Reply::notFound());
            return;
        }
        // From here findOrigin sees to the answer, and this server does not apply the update
        // itself.
        findOrigin(exchange, services, mountName);
        return;
    }

    // The metadata's JSON is refused before anything reads it, the authentication webhook included.
    if (const auto json = query.find("json"); json != query.end() && !jsonNestingWithin(json->second)) {
        exchange.reply(Reply::withBody(400, "Bad Request", jsonTooDeepText, CONTENT_TYPE_TEXT));
        return;
    }
    const std::string mode = queryValue(query, "mode");
    // Only parameters that were sent are copied, so the authentication question can tell an absent
    // song from an empty one.
    Fields extra;
    for (const char* name : {"song", "url", "json"}) {
        if (const auto it = query.find(name); it != query.end()) {
            extra[name] = it->second;
        }
    }
    // Runs once the sender has been accepted. It reads the query again from the request that self
    // keeps alive, and takes the mount name and the mode from copies.
    auto apply = [self, routeServices, mountName, mode] {
        try {
            const Fields& params = self->currentRequest().queryParams;
            std::string song = queryValue(params, "song");
            // Encoders built on libshout send an MP3 stream's title as "artist" and "title".
            if (params.count("song") == 0) {
                const std::string artist = queryValue(params, "artist");
                const std::string title = queryValue(params, "title");
                // Artist "A" and title "B" give "A - B". With one of them empty the other stands
                // alone without the dash, and with both empty the title is empty. A song parameter
                // that is present but empty is kept as it is and does not lead here.
                song = !artist.empty() && !title.empty() ? artist + " - " + title : artist + title;
            }
            const std::string url = queryValue(params, "url");
            auto metadata = std::make_shared<SourceMetadataMap>();
            if (const auto it = params.find("json"); it != params.end()) {
                *metadata = metadataMapFromJSON(it->second);
            }
            // "updinfo_auth" only asks whether the credentials would do.
            if (mode != "updinfo") {
                sendMetadataUpdateSuccess(*self);
                return;
            }
            // Looked up again because the source may have disconnected while the authentication
            // was pending.
            const auto source = routeServices->sources().findSource(mountName);
            if (!source) {
                self->answerFailure([self] { self->reply(Reply::notFound()); });
                return;
            }
            // Set after the JSON has been read, so the url parameter wins over an artwork_url in
            // the document.
            if (!url.empty()) {
                (*metadata)["artwork_url"] = url;
            }
            // Checked once the artwork address has been added, so that it counts towards the
            // limits too.
            if (!metadataWithinBounds(*metadata)) {
                self->reply(
                    Reply::withBody(413, "Content Too Large", metadataTooLargeText, CONTENT_TYPE_TEXT));
                return;
            }
            // The values are cleaned before the map is shared with the source, so what the source
            // receives is already in its final form.
            cleanMetadataValues(*metadata);
            source->updateMetadata(cleanTitle(song), metadata, computeTLSMetadataOffset(*self, source));
            sendMetadataUpdateSuccess(*self);
        } catch (const std::exception& e) {
            answerFailedMetadataUpdate(*self, mountName, e);
        }
    };
    // The mode goes along, so the question tells a mere credential check from an update. The
    // refusal form differs from the POST form, which uses Unauthorized.
    decideThen(exchange, AuthQuestion::metadataSender(mountName, mode, extra, RefusalForm::AdminChallenge),
               std::move(apply));
}

// ---- The POST form: POST /<mount>/metadata with a multipart/form-data body

void handleModernSourceMetadataUpdate(Exchange& exchange, RouteServices& services) {
    // The POST form asks for permission twice. The first question, with mode "updinfo_auth",
    // covers the credentials before the body is read; the second, asked once the fields are known,
    // carries the metadata itself. Only after both does the source get the update.
    auto self = exchange.share();
    auto* routeServices = &services;
    const std::string mountName = exchange.currentRequest().mount;
    if (!services.sources().findSource(mountName)) {
        // Forwarding carries the legacy form only; a POST for a mount without a source here is not found.
        exchange.currentRequest().keepAlive = false;
        // The body is still unread on the connection, so keep-alive is off and its bytes cannot be
        // taken for another request.
        exchange.reply(Reply::notFound());
        return;
    }
    // Until the body has been read, what follows on the connection is no next request: an answer given
    // before that closes the connection.
    const bool keepAliveWanted = exchange.currentRequest().keepAlive;
    exchange.currentRequest().keepAlive = false;
    // The try block covers starting the read. A callback that runs later is outside it, which is
    // why the closure that applies the update has a handler of its own.
    auto readBody = [self, routeServices, keepAliveWanted] {
        try {
            readForm(*self, *routeServices, [self, routeServices, keepAliveWanted](const std::shared_ptr<Fields>& fields) {
                // The form has been read to its end, so the client's own wish about the connection
                // applies again.
                self->currentRequest().keepAlive = keepAliveWanted;
                handleModernSourceMetadataUpdatePOSTBodyReady(*self, *routeServices, fields);
            });
        } catch (const std::exception& e) {
            LOG(spdlog::level::err, "{}: Metadata update failed: {}", self->currentRequest().mount, e.what());
            self->answerFailure([self] { self->reply(Reply::internalServerError()); });
        }
    };
    // No byte of the body is read before the sender has proved it may update the mount.
    decideThen(exchange,
               AuthQuestion::metadataSender(mountName, "updinfo_auth", {{"mode", "updinfo_auth"}},
                                            RefusalForm::Unauthorized),
               std::move(readBody));
}

// Turns the form's fields into a title, a metadata map and a copy for the authentication question,
// then asks that question and applies the update. The whole result is prepared before asking, so
// the question and the source are given the same title.
void handleModernSourceMetadataUpdatePOSTBodyReady(Exchange& exchange, RouteServices& services,
                                                   const std::shared_ptr<Fields>& fields) {
    auto self = exchange.share();
    auto* routeServices = &services;
    const auto field = [&fields](const char* name) { return queryValue(*fields, name); };
    std::string song;
    // A song field wins by being there, even when it is empty; artist and title are then not used
    // for the title.
    if (fields->count("song") != 0) {
        song = field("song");
    } else {
        const std::string artist = field("artist");
        const std::string title = field("title");
        if (!artist.empty() && !title.empty()) {
            song = artist + " - " + title;
        } else {
            song = artist.empty() ? title : artist;
        }
    }
    // Cleaned once here, ahead of both uses: the text put to the authentication and the title
    // given to the source.
    song = cleanTitle(song);

    // Holds every field of the form under its own name, with artist, title and song still as
    // separate entries.
    SourceMetadataMap everything;
    for (const auto& [name, value] : *fields) {
        // The stored image's path names a file of ours and stays as it is.
        everything[name] = name == "local_art_path" ? value : cleanTitle(value);
    }
    Fields extra;
    if (fields->count("artwork_url") != 0) {
        extra["artwork_url"] = field("artwork_url");
    }
    // Set in every case, even when empty, unlike the legacy form, which passes on only what was
    // sent.
    extra["song"] = song;
    // Must come before the map is moved into metadata below; a moved-from map could no longer be
    // relied on to hold the fields.
    extra["json"] = metadataMapToJSON(everything);

    // A refused update drops this map, and with it the stored image file.
    auto metadata = std::make_shared<SourceMetadataMap>(std::move(everything));
    // The path leaves the ordinary entries and becomes a member of the map object, so code that
    // walks the entries does not meet it. It is copied before the erase, which makes the iterator
    // invalid.
    if (const auto it = metadata->find("local_art_path"); it != metadata->end()) {
        metadata->localArtPath = it->second;
        metadata->erase(it);
    }
    auto apply = [self, routeServices, song, metadata] {
        // A reference is enough, since it points into the request that self keeps alive for as
        // long as the closure exists.
        const std::string& mountName = self->currentRequest().mount;
        try {
            // The source may have gone while the body was read or the second question was pending,
            // so the one found at the start is not relied on.
            const auto source = routeServices->sources().findSource(mountName);
            if (!source) {
                self->answerFailure([self] { self->reply(Reply::notFound()); });
                return;
            }
            source->updateMetadata(song, metadata, computeTLSMetadataOffset(*self, source));
            sendMetadataUpdateSuccess(*self);
        } catch (const std::exception& e) {
            answerFailedMetadataUpdate(*self, mountName, e);
        }
    };
    // The mount may have left the configuration while the body was being read.
    const std::string& mountName = exchange.currentRequest().mount;
    if (!services.config().findMountConfig(mountName)) {
        exchange.answerFailure([self] { self->reply(Reply::notFound()); });
        return;
    }
    // Second question for this request, now with mode "updinfo" and the content. A webhook can
    // thus judge the metadata itself and not just the credentials.
    decideThen(exchange, AuthQuestion::metadataSender(mountName, "updinfo", extra, RefusalForm::Unauthorized),
               std::move(apply));
}

// ---- Forwarding to the origin

void findOrigin(Exchange& exchange, RouteServices& services, const std::string& mountName) {
    // Only a relayed mount has an origin to forward to.
    const auto mountConfig = services.config().findMountConfig(mountName);
    // One sign of a relay is enough: a mount of another type that has a relayUrl is forwarded too.
    // The 404 is for a mount that has neither, or is not configured at all.
    if (!mountConfig || (mountConfig->type != MountType::Relay && mountConfig->relayUrl.empty())) {
        exchange.reply(Reply::notFound());
        return;
    }
    const std::string mode = queryValue(exchange.currentRequest().queryParams, "mode");
    if (mode != "updinfo" && mode != "updinfo_auth") {
        // The origin would refuse it as well.
        exchange.reply(Reply::adminChallenge());
        return;
    }

    auto self = exchange.share();
    auto* routeServices = &services;
    // The encoded mount is appended directly to the configured address: "/my radio" adds
    // "/my%20radio".
    const std::string url = services.config().streamOriginDiscoveryUrl + encodeMountForUrl(mountName);
    // Kept so that a failure can later be told apart as a timeout or another error by its age.
    const auto started = std::chrono::steady_clock::now();
    auto client = services.oneShotClient(exchange.executor());
    // The two null arguments are the places for parameters and headers, so the discovery request
    // carries none of the client's credentials; those go along with the forwarded update.
    client->request(
        url, boost::beast::http::verb::get, nullptr, nullptr, services.config().httpProxy, [] {},
        [self, started] {
            LOG(spdlog::level::err, "{}: Origin finding request failed", self->currentRequest().path);
            sendGatewayFailure(*self, started);
        },
        [self, routeServices, mountName, url, started](std::string& head, std::string&) {
            // The first header line that starts with "Location: " names the origin.
            std::string location;
            bool found = false;
            std::size_t begin = 0;
            while (!found && begin < head.size()) {
                // Lines are split at the line feed and a carriage return before it is dropped, so
                // both kinds of line ending are accepted.
                std::size_t end = head.find('\n', begin);
                if (end == std::string::npos) {
                    end = head.size();
                }
                std::string line = head.substr(begin, end - begin);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                // The match needs this exact spelling with one space. The prefix is 10 characters
                // long, so "Location: abc" leaves "abc".
                if (boost::algorithm::starts_with(line, "Location: ")) {
                    location = line.substr(10);
                    found = true;
                }
                // After a last line without a line feed this goes one past the size of the head,
                // and the loop ends.
                begin = end + 1;
            }
            // An answer without that line is of no use here, whatever its status, and is reported
            // like a failed request.
            if (!found) {
                LOG(spdlog::level::err, "{}: Origin finding request failed during req to {}. Malformed response from {}.",
                    mountName, self->currentRequest().path, url);
                sendGatewayFailure(*self, started);
                return;
            }
            try {
                proxyMetadataRequestToOrigin(*self, *routeServices, mountName, location);
            } catch (const std::exception& e) {
                LOG(spdlog::level::err, "{}: Metadata proxying failed: {}", mountName, e.what());
                // Forwarding can throw before it has sent its own request, and the client would
                // then wait for an answer that nothing else sends.
                self->answerFailure([self] { sendBadGateway(*self); });
            }
        });
}

// Takes only the scheme, host and port from the location. Its path and query are dropped: the
// update goes to "/admin/metadata" on that host, with the parameters the client sent. The origin's
// answer then comes back through relayedAnswer.
void proxyMetadataRequestToOrigin(Exchange& exchange, RouteServices& services, const std::string& mountName,
                                  const std::string& location) {
    const Request& request = exchange.currentRequest();
    // Needed for the log line only; the song itself travels with the copied parameters.
    const std::string song = queryValue(request.queryParams, "song");

    OneShotUrl origin;
    // Port 80 is the default handed to the parser. A location that does not parse or has no host
    // is the discovery service's failure and not the client's, hence a 502.
    if (!parseOneShotUrl(location, "80", origin) || origin.host.empty()) {
        LOG(spdlog::level::err, "{}: Metadata proxying failed: the origin's location {} is not a URL", mountName,
            escapeLogText(location));
        sendBadGateway(exchange);
        return;
    }
    const std::string originUrl =
        origin.scheme + "://" + authorityText(origin.host, origin.port, origin.portGiven) + "/admin/metadata";

    // A copy, so that the mark added next stays off the client's own request. Parameters this
    // server does not know are forwarded as well.
    auto params = std::make_shared<Fields>(request.queryParams);
    (*params)["x-tavl-proxied"] = "1";
    // The origin checks the credentials itself, so the authorization header goes with the update.
    auto headers = std::make_shared<Fields>();
    // All other headers go along unchanged, so the origin sees the client's own request as far as
    // possible.
    for (const auto& [name, value] : request.headers) {
        if (!isHopHeader(name)) {
            (*headers)[name] = value;
        }
    }
    LOG(spdlog::level::info, "{}: Proxying metadata \"{}\" to: {}", mountName, escapeLogText(song),
        escapeLogText(originUrl));

    auto self = exchange.share();
    // Measured afresh for this request. The time spent on discovery has no part in deciding
    // between 502 and 504.
    const auto started = std::chrono::steady_clock::now();
    auto client = services.oneShotClient(exchange.executor());
    client->request(
        originUrl, boost::beast::http::verb::get, params, headers, services.config().httpProxy, [] {},
        [self, mountName, started] {
            LOG(spdlog::level::err, "{}: Metadata proxying failed", mountName);
            sendGatewayFailure(*self, started);
        },
        [self, mountName](std::string& head, std::string& body) {
            // The status of the origin's answer goes into this server's access-log line.
            const std::size_t lineEnd = head.find("\r\n");
            // If the head has no line break, lineEnd is npos and the whole head counts as the
            // status line.
            const std::string statusLine = head.substr(0, lineEnd);
            // The code stands between the first two spaces. In "HTTP/1.1 200 OK" they are at 8 and
            // 12, which leaves the 3 characters "200". A status line that ends right after the
            // code has no second space and does not parse. The limit of 3 characters also keeps
            // stoi from overflowing.
            const auto first = statusLine.find(' ');
            const auto second = first == std::string::npos ? std::string::npos : statusLine.find(' ', first + 1);
            int status = 0;
            bool parsed = false;
            if (boost::algorithm::starts_with(statusLine, "HTTP") && second != std::string::npos &&
                second > first + 1 && second - first - 1 <= 3) {
                const std::string digits = statusLine.substr(first + 1, second - first - 1);
                // Checked because stoi would throw on "abc" and would read "2x0" as 2.
                if (digits.find_first_not_of("0123456789") == std::string::npos) {
                    status = std::stoi(digits);
                    parsed = true;
                }
            }
            // The answer is relayed even so, and the status passed along with it stays 0.
            if (!parsed) {
                LOG(spdlog::level::err, "{}: Invalid HTTP status code in response from redirect", mountName);
            }
            // The origin is asked with a GET in either case, so for a HEAD request its body is
            // held back here and counted as 0 bytes. The head still tells the full length.
            const bool withBody = !self->currentRequest().headRequest;
            self->reply(Reply::relayed(relayedAnswer(head, body, withBody), status, withBody ? body.size() : 0));
        });
}

void sendGatewayFailure(Exchange& exchange, std::chrono::steady_clock::time_point started) {
    // A failure reported within the last thirtieth of the one-shot client's time limit was that limit.
    const auto limit = tavl::timings().oneShotRequest;
    // With a limit of 30 seconds the margin is 1 second: a failure after 29.5 seconds gives a 504,
    // one after 5 seconds a 502. The margin is there because the limit and this measurement do not
    // start at the same instant.
    if (std::chrono::steady_clock::now() - started >= limit - limit / 30) {
        exchange.reply(Reply::bare(504, "Gateway Timeout"));
        return;
    }
    sendBadGateway(exchange);
}

void sendBadGateway(Exchange& exchange) {
    exchange.reply(Reply::bare(502, "Bad Gateway"));
}
