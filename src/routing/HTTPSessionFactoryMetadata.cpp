// Metadata updates (the legacy GET form and the multipart POST form), their answers, and the forwarding
// of a legacy update for a relayed mount without a live source to the mount's origin server.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/beast/http/verb.hpp>

#include "MountConfig.h"
#include "ServerConfig.h"
#include "TextSanitize.h"
#include "client/BeastHTTPFactory.h"
#include "client/OneShotRequest.h"
#include "http/HTTPStreamingServer.h"
#include "http/SourceSessionMap.h"
#include "StreamingException.h"
#include "logger.h"
#include "routing/HTTPSessionFactory.h"
#include "stream/MetadataJSON.h"
#include "stream/HTTPSourceSession.h"
#include "stream/SourceMetadata.h"
#include "Timings.h"

namespace {

using Fields = std::map<std::string, std::string>;

// Both forms of the update answer with this body, and so does an accepted legacy "updinfo_auth"
// request that changes no metadata.
const std::string metadataUpdateSuccess = "<?xml version=\"1.0\"?>\n<iceresponse>\n  <message>Metadata update "
                                          "successful</message>\n  <return>1</return>\n</iceresponse>\n";

// Gives an empty string for a missing parameter, so missing and empty look alike to the caller.
// Code that must tell them apart, such as the choice between "song" and "artist"/"title", asks
// count() or find() instead.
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
        // The cast matters for bytes from 0x80 up: where char is signed they would be negative,
        // which std::isalnum does not accept and which would turn the shift below into a negative
        // index into hex.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += c;
        } else {
            // The high four bits pick the first digit and the low four the second: a space (0x20)
            // becomes "%20" and "&" (0x26) becomes "%26".
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

// Request headers that belong to this hop only; the one-shot client writes its own Host line.
bool isHopHeader(const std::string& name) {
    // The comparison is exact, so names have to arrive in lower case, the form in which the
    // handlers look up request headers. Content-length is on the list because the forwarded update
    // is a GET with its fields in the query.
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
    // Copies the head line by line without its transfer-encoding line and adds a length if needed.
    // For example, "HTTP/1.1 200 OK" and "Transfer-Encoding: chunked" with a body of 5 bytes
    // become "HTTP/1.1 200 OK" and "Content-Length: 5", then the blank line and the body.
    std::string out;
    bool chunked = false;
    bool hasLength = false;
    std::size_t begin = 0;
    while (begin <= head.size()) {
        std::size_t end = head.find("\r\n", begin);
        // The last line has no line break after it. Ending it at head.size() puts begin two past
        // the end, which stops the loop.
        if (end == std::string::npos) {
            end = head.size();
        }
        const std::string line = head.substr(begin, end - begin);
        // The lower-case copy serves the comparison only; the line goes out with the origin's own
        // spelling.
        const std::string lower = boost::algorithm::to_lower_copy(line);
        if (boost::algorithm::starts_with(lower, "transfer-encoding:")) {
            chunked = true;
        } else {
            hasLength |= boost::algorithm::starts_with(lower, "content-length:");
            // The break is written before each line but the first, so the kept head ends without
            // one and the length line or the blank line can follow directly.
            if (!out.empty()) {
                out += "\r\n";
            }
            out += line;
        }
        begin = end + 2;
    }
    // A length the origin stated itself is kept, and an answer with neither chunked framing nor a
    // length gets none added. For a HEAD request the added length is the size of the body handed
    // in, though that body is not sent.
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

void HTTPSessionFactory::sendMetadataUpdateSuccess() {
    sendStringResponse(200, "OK", metadataUpdateSuccess, CONTENT_TYPE_XML, 0, {});
}

void HTTPSessionFactory::sendInternalServerError() {
    sendStringResponse(500, "Internal Server Error", std::string(), CONTENT_TYPE_NONE, 0, {});
}

// Estimates from the source's bitrate and the connection's round-trip time how far an update sent
// over TLS lags behind the audio. The result goes to updateMetadata with the new title; 0 stands
// for no correction, also when the connection is plain, closed or cannot be measured.
int HTTPSessionFactory::computeTLSMetadataOffset(const std::shared_ptr<HTTPSourceSession>& source) {
    // The order of the tests matters: sslStream is known to be non-null before its native handle
    // is taken below.
    if (!source || !socket.useTLS || !socket.sslStream || !socket.is_open()) {
        return 0;
    }
    const int version = SSL_version(socket.sslStream->native_handle());
    tcp_info info{};
    socklen_t length = sizeof info;
    // The kernel's own estimate for this connection is read here. The field tcpi_rtt is in
    // microseconds, hence the division by 1000000 below.
    if (::getsockopt(socket.lowest_layer()->native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return 0;
    }
    // The bytes the source sends during one round trip: what a player hears while the update travels.
    const double perTrip = static_cast<double>(source->bitrate.load()) * 1024.0 * info.tcpi_rtt / 1000000.0;
    // The fraction is cut off. A bitrate of 128 and a round trip of 50000 microseconds give
    // 6553.6, so 6553; TLS 1.2 then returns 13106 and TLS 1.3 returns 6553.
    const int value = static_cast<int>(perTrip);
    if (version == TLS1_2_VERSION) {
        return 2 * value;
    }
    if (version == TLS1_3_VERSION) {
        return value;
    }
    return 0;
}

// ---- The legacy form: GET /admin/metadata?mount=...&mode=updinfo&song=...

void HTTPSessionFactory::handleLegacySourceMetadataUpdate() {
    // Three outcomes are possible: with a live source here the update is put to the authentication
    // and then applied, without one it is forwarded through findOrigin, and a request that was
    // already forwarded once ends here.
    auto self = shared_from_this();
    parseQueryString();
    if (request.queryParams.count("mount") == 0 || !isValidMountName(request.queryParams["mount"])) {
        sendBadRequest();
        return;
    }
    const std::string mountName = request.queryParams["mount"];
    if (!server->sourceSessions->findSource(mountName)) {
        // The marker is set by proxyMetadataRequestToOrigin. Without this test two servers that
        // each take the other for the origin would pass the same update back and forth without
        // end.
        if (request.queryParams.count("x-tavl-proxied") != 0) {
            sendInternalServerError();
            LOG(spdlog::level::err, "{}: Metadata request already proxied to us and no source is connected, ignoring.",
                mountName);
            return;
        }
        if (getConfig()->streamOriginDiscoveryUrl.empty()) {
            sendNotFound();
            return;
        }
        findOrigin();
        return;
    }

    const std::string mode = queryValue(request.queryParams, "mode");
    Fields extra;
    // Only parameters the request really carries are copied, so the authentication question can
    // tell a missing field from an empty one.
    for (const char* name : {"song", "url", "json"}) {
        if (const auto it = request.queryParams.find(name); it != request.queryParams.end()) {
            extra[name] = it->second;
        }
    }
    // The parameters are read when this runs, not when it is created, so request.queryParams has
    // to stay unchanged until the decision has been made. Exceptions are caught inside because the
    // callback may run after this method has returned.
    auto apply = [self, mountName, mode] {
        try {
            std::string song = queryValue(self->request.queryParams, "song");
            // Encoders built on libshout send an MP3 stream's title as "artist" and "title".
            if (self->request.queryParams.count("song") == 0) {
                const std::string artist = queryValue(self->request.queryParams, "artist");
                const std::string title = queryValue(self->request.queryParams, "title");
                // With artist "A" and title "B" the song is "A - B"; with only one of them the sum
                // is just that one, without a dangling separator.
                song = !artist.empty() && !title.empty() ? artist + " - " + title : artist + title;
            }
            const std::string url = queryValue(self->request.queryParams, "url");
            auto metadata = std::make_shared<SourceMetadataMap>();
            if (const auto it = self->request.queryParams.find("json"); it != self->request.queryParams.end()) {
                *metadata = metadataMapFromJSON(it->second);
            }
            // "updinfo_auth" only asks whether the credentials would do.
            if (mode != "updinfo") {
                self->sendMetadataUpdateSuccess();
                return;
            }
            // The source is looked up again because it may have disconnected while the
            // authentication was being decided.
            const auto source = self->server->sourceSessions->findSource(mountName);
            if (!source) {
                self->answerFailedRequest(&HTTPSessionFactory::sendNotFound);
                return;
            }
            // Written after the JSON has been parsed, so a non-empty "url" parameter replaces an
            // "artwork_url" from the JSON. It also comes before the cleaning, which therefore
            // covers it.
            if (!url.empty()) {
                (*metadata)["artwork_url"] = url;
            }
            cleanMetadataValues(*metadata);
            source->updateMetadata(cleanTitle(song), metadata, self->computeTLSMetadataOffset(source));
            self->sendMetadataUpdateSuccess();
        } catch (const std::exception&) {
            self->answerFailedMetadataUpdate(mountName);
        }
    };
    decideThen(*this, AuthQuestion::metadataSender(mountName, mode, extra, RefusalForm::AdminChallenge),
               std::move(apply));
}

// ---- The POST form: POST /<mount>/metadata with a multipart/form-data body

void HTTPSessionFactory::handleModernSourceMetadataUpdate() {
    // The sender is asked about twice: first with "updinfo_auth" before the body is read, then
    // with "updinfo" and the actual fields once they are known. The second question is put in
    // handleModernSourceMetadataUpdatePOSTBodyReady.
    auto self = shared_from_this();
    if (!server->sourceSessions->findSource(request.mount)) {
        // Forwarding carries the legacy form only; a POST for a mount without a source here is not found.
        request.keepAlive = false;
        sendNotFound();
        return;
    }
    // Until the body has been read, what follows on the connection is no next request: an answer given
    // before that closes the connection.
    const bool keepAliveWanted = request.keepAlive;
    request.keepAlive = false;
    auto readBody = [self, keepAliveWanted] {
        try {
            self->readPOSTBody([self, keepAliveWanted](const std::shared_ptr<Fields>& fields) {
                // The body has been consumed by now, so the next bytes on the connection can again
                // be a new request and the client's wish counts.
                self->request.keepAlive = keepAliveWanted;
                self->handleModernSourceMetadataUpdatePOSTBodyReady(fields);
            });
        } catch (const std::exception& e) {
            LOG(spdlog::level::err, "{}: Metadata update failed: {}", self->request.mount, e.what());
            // Keep-alive is still off here, as it is restored only in the callback that receives
            // the fields.
            self->answerFailedRequest(&HTTPSessionFactory::sendInternalServerError);
        }
    };
    // No byte of the body is read before the sender has proved it may update the mount.
    decideThen(*this,
               AuthQuestion::metadataSender(request.mount, "updinfo_auth", {{"mode", "updinfo_auth"}},
                                            RefusalForm::Unauthorized),
               std::move(readBody));
}

// Turns the form fields into a cleaned title and metadata map, describes both to the
// authentication, and hands them to the source only from the callback. As the values are fixed
// before the question is put, what was judged is what gets stored.
void HTTPSessionFactory::handleModernSourceMetadataUpdatePOSTBodyReady(const std::shared_ptr<Fields>& fields) {
    auto self = shared_from_this();
    const auto field = [&fields](const char* name) { return queryValue(*fields, name); };
    std::string song;
    // A "song" field wins even when it is empty; "artist" and "title" are looked at only if the
    // field is absent.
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
    // Cleaned before it is used, so the authentication and the listeners get the same text. The
    // joined form needs this too, as it was built from raw fields.
    song = cleanTitle(song);

    SourceMetadataMap everything;
    for (const auto& [name, value] : *fields) {
        // The stored image's path names a file of ours and stays as it is.
        everything[name] = name == "local_art_path" ? value : cleanTitle(value);
    }
    Fields extra;
    if (fields->count("artwork_url") != 0) {
        extra["artwork_url"] = field("artwork_url");
    }
    extra["song"] = song;
    // Must come before the map is moved from below, since afterwards its content is gone. At this
    // point the JSON still contains "local_art_path" if the form had it.
    extra["json"] = metadataMapToJSON(everything);

    // A refused update drops this map, and with it the stored image file.
    auto metadata = std::make_shared<SourceMetadataMap>(std::move(everything));
    // The path leaves the ordinary entries and becomes a member of the map object, so the source
    // does not get it as one more metadata value. It is copied out before the erase, which
    // invalidates the iterator.
    if (const auto it = metadata->find("local_art_path"); it != metadata->end()) {
        metadata->localArtPath = it->second;
        metadata->erase(it);
    }
    // The title and the map are captured, so the form fields need not outlive this method. The
    // source is looked up only when the callback runs, as it may have gone by then.
    auto apply = [self, song, metadata] {
        try {
            const auto source = self->server->sourceSessions->findSource(self->request.mount);
            if (!source) {
                self->answerFailedRequest(&HTTPSessionFactory::sendNotFound);
                return;
            }
            source->updateMetadata(song, metadata, self->computeTLSMetadataOffset(source));
            self->sendMetadataUpdateSuccess();
        } catch (const std::exception&) {
            self->answerFailedMetadataUpdate(self->request.mount);
        }
    };
    // The mount may have left the configuration while the body was being read.
    if (!getConfig()->findMountConfig(request.mount)) {
        answerFailedRequest(&HTTPSessionFactory::sendNotFound);
        return;
    }
    decideThen(*this, AuthQuestion::metadataSender(request.mount, "updinfo", extra, RefusalForm::Unauthorized),
               std::move(apply));
}

// Chooses the answer from the type of the exception being handled. Call it only from inside a
// catch block, as both update callbacks do: the bare throw below rethrows the current exception,
// and with none active it ends the process.
void HTTPSessionFactory::answerFailedMetadataUpdate(const std::string& mountName) {
    try {
        throw;
    } catch (const MountNotFoundException&) {
        answerFailedRequest(&HTTPSessionFactory::sendNotFound);
    } catch (const MountNotConfiguredException&) {
        answerFailedRequest(&HTTPSessionFactory::sendNotFound);
    } catch (const std::exception& e) {
        // The specific types are caught above this general handler, since the first matching one
        // wins. A missing mount is thus answered as not found, and only other errors are logged
        // and answered with 500.
        LOG(spdlog::level::err, "{}: Metadata update failed: {}", escapeLogText(mountName), escapeLogText(e.what()));
        answerFailedRequest(&HTTPSessionFactory::sendInternalServerError);
    }
}

// ---- Forwarding to the origin

void HTTPSessionFactory::findOrigin() {
    // The check comes before the subscript below, which would otherwise insert an empty "mount"
    // into the parameters.
    if (request.queryParams.count("mount") == 0) {
        throw InvalidMetadataUpdateError("No mount specified in metadata update.");
    }
    const std::string mountName = request.queryParams["mount"];
    // Only a relayed mount has an origin to forward to.
    const auto mountConfig = getConfig()->getMountConfig(mountName);
    // Either sign is enough: the relay type or a relay URL. The request is refused only when both
    // are absent.
    if (mountConfig->type != MountType::Relay && mountConfig->relayUrl.empty()) {
        sendNotFound();
        return;
    }
    const std::string mode = queryValue(request.queryParams, "mode");
    if (mode != "updinfo" && mode != "updinfo_auth") {
        // The origin would refuse it as well.
        sendAdminChallenge();
        return;
    }

    auto self = shared_from_this();
    const std::string url = getConfig()->streamOriginDiscoveryUrl + encodeMountForUrl(mountName);
    // Taken before the request starts, so that sendGatewayFailure can tell a time-out from a
    // quicker failure.
    const auto started = std::chrono::steady_clock::now();
    auto client = std::make_shared<BeastHTTPFactory>(server->ioContext, *strand, clientTLSContext);
    client->request(
        url, boost::beast::http::verb::get, nullptr, nullptr, getConfig()->httpProxy, [] {},
        [self, started] {
            LOG(spdlog::level::err, "{}: Origin finding request failed", self->request.path);
            self->sendGatewayFailure(started);
        },
        [self, mountName, url, started](std::string& head, std::string&) {
            // The first header line that starts with "Location: " names the origin.
            std::string location;
            // Kept apart from the text, so that a "Location: " line with nothing after it counts
            // as found and is turned down later as not being a URL.
            bool found = false;
            std::size_t begin = 0;
            while (!found && begin < head.size()) {
                // Splitting at the line feed and dropping a carriage return before it accepts both
                // kinds of line ending.
                std::size_t end = head.find('\n', begin);
                if (end == std::string::npos) {
                    end = head.size();
                }
                std::string line = head.substr(begin, end - begin);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                if (boost::algorithm::starts_with(line, "Location: ")) {
                    // Ten is the length of "Location: ", including the space.
                    location = line.substr(10);
                    found = true;
                }
                begin = end + 1;
            }
            if (!found) {
                LOG(spdlog::level::err, "{}: Origin finding request failed during req to {}. Malformed response from {}.",
                    mountName, self->request.path, url);
                self->sendGatewayFailure(started);
                return;
            }
            try {
                // This runs in the client's callback, long after findOrigin has returned, so an
                // exception has to become an answer here; otherwise the waiting encoder would get
                // none.
                self->proxyMetadataRequestToOrigin(location);
            } catch (const std::exception& e) {
                LOG(spdlog::level::err, "{}: Metadata proxying failed: {}", mountName, e.what());
                self->answerFailedRequest(&HTTPSessionFactory::sendBadGateway);
            }
        });
}

// Second step of the forwarding: sends the encoder's own parameters and headers to the server
// named by the discovery answer, and passes that server's answer back to the encoder.
void HTTPSessionFactory::proxyMetadataRequestToOrigin(const std::string& location) {
    if (request.queryParams.count("mount") == 0) {
        throw InvalidMetadataUpdateError("No mount specified in metadata update.");
    }
    const std::string mountName = request.queryParams["mount"];
    const std::string song = queryValue(request.queryParams, "song");

    OneShotUrl origin;
    if (!parseOneShotUrl(location, "80", origin) || origin.host.empty()) {
        LOG(spdlog::level::err, "{}: Metadata proxying failed: the origin's location {} is not a URL", mountName,
            escapeLogText(location));
        sendBadGateway();
        return;
    }
    // Only scheme, host and port are taken from the location. Its path names something else, such
    // as a stream, and is replaced by the address of the legacy update.
    const std::string originUrl =
        origin.scheme + "://" + authorityText(origin.host, origin.port, origin.portGiven) + "/admin/metadata";

    // A copy, so that the marker added next goes to the origin without appearing in this request's
    // own parameters.
    auto params = std::make_shared<Fields>(request.queryParams);
    (*params)["x-tavl-proxied"] = "1";
    // The origin checks the credentials itself, so the authorization header goes with the update.
    auto headers = std::make_shared<Fields>();
    for (const auto& [name, value] : requestHeaders) {
        if (!isHopHeader(name)) {
            (*headers)[name] = value;
        }
    }
    LOG(spdlog::level::info, "{}: Proxying metadata \"{}\" to: {}", mountName, escapeLogText(song),
        escapeLogText(originUrl));

    auto self = shared_from_this();
    const auto started = std::chrono::steady_clock::now();
    auto client = std::make_shared<BeastHTTPFactory>(server->ioContext, *strand, clientTLSContext);
    client->request(
        originUrl, boost::beast::http::verb::get, params, headers, getConfig()->httpProxy, [] {},
        [self, mountName, started] {
            LOG(spdlog::level::err, "{}: Metadata proxying failed", mountName);
            self->sendGatewayFailure(started);
        },
        [self, mountName](std::string& head, std::string& body) {
            // The status of the origin's answer goes into this server's access-log line.
            const std::size_t lineEnd = head.find("\r\n");
            // If the head has no line break, lineEnd is npos and the whole head is taken as the
            // status line.
            const std::string statusLine = head.substr(0, lineEnd);
            const auto first = statusLine.find(' ');
            // In "HTTP/1.1 200 OK" the spaces are at 8 and 12, which leaves three characters from
            // position 9: "200". A line without a second space counts as unparsed.
            const auto second = first == std::string::npos ? std::string::npos : statusLine.find(' ', first + 1);
            bool parsed = false;
            if (boost::algorithm::starts_with(statusLine, "HTTP") && second != std::string::npos &&
                second > first + 1 && second - first - 1 <= 3) {
                const std::string digits = statusLine.substr(first + 1, second - first - 1);
                // Only digits, and at most three of them by the test above, reach std::stoi, so it
                // can neither throw nor overflow.
                if (digits.find_first_not_of("0123456789") == std::string::npos) {
                    self->request.statusCode = std::stoi(digits);
                    parsed = true;
                }
            }
            // An unreadable status is only logged. The answer still goes to the encoder, and
            // request.statusCode keeps the value it had.
            if (!parsed) {
                LOG(spdlog::level::err, "{}: Invalid HTTP status code in response from redirect", mountName);
            }
            // The answer is kept in a member because the write finishes after this callback has
            // returned, and the bytes have to exist until then. The captured self keeps the
            // session alive for the same time.
            self->writeBuffer = relayedAnswer(head, body, !self->request.headRequest);
            self->request.bodyBytes += self->request.headRequest ? 0 : body.size();
            self->writeThenCallback(self->writeBuffer, [self] { self->finishResponse(); });
        });
}

void HTTPSessionFactory::sendGatewayFailure(std::chrono::steady_clock::time_point started) {
    // A failure reported within the last thirtieth of the one-shot client's time limit was that limit.
    const auto limit = tavl::timings().oneShotRequest;
    // With a limit of 30 seconds the margin is 1 second: a failure after 29.2 seconds is answered
    // with 504, one after 3 seconds with 502. The margin is needed because the clock here and the
    // client's timer do not start at the same instant.
    if (std::chrono::steady_clock::now() - started >= limit - limit / 30) {
        sendStringResponse(504, "Gateway Timeout", std::string(), CONTENT_TYPE_NONE, 0, {});
        return;
    }
    sendBadGateway();
}

void HTTPSessionFactory::sendBadGateway() {
    sendStringResponse(502, "Bad Gateway", std::string(), CONTENT_TYPE_NONE, 0, {});
}
