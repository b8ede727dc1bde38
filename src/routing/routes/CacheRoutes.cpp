// Answers from the origin cache for mounts relayed with "hls-relay": the media playlist (rewritten so that
// its links point back here), the segments and the artwork, fetched once from the origin and served as
// files of the proxy cache directory; the first requester of a segment gets its bytes as they arrive.

#include "routing/routes/CacheRoutes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/post.hpp>

#include "HttpHelpers.h"
#include "MountConfig.h"
#include "ServerConfig.h"
#include "Timings.h"
#include "client/OneShotRequest.h"
#include "http/ContentTypes.h"
#include "http/SourceSessionMap.h"
#include "listener/ListenerSessionOptions.h"
#include "logger.h"
#include "relay/CachingProxy.h"
#include "relay/HTTPRelaySession.h"
#include "routing/Exchange.h"
#include "routing/PathMatch.h"
#include "routing/RouteServices.h"
#include "routing/routes/MetadataRoutes.h"
#include "routing/routes/StaticRoutes.h"
#include "stream/HTTPSourceSession.h"
#include "stream/SourceMetadata.h"

namespace {

std::string textOf(const UriTextRangeA& range) {
    if (range.first == nullptr || range.afterLast == nullptr) {
        return {};
    }
    return std::string(range.first, range.afterLast);
}

struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;
    std::string path;
};

bool splitUrl(const std::string& url, UrlParts& out) {
    ParsedUri parsed;
    parsed.text = url;
    const char* errorPos = nullptr;
    parsed.valid = uriParseSingleUriA(&parsed.uri, parsed.text.c_str(), &errorPos) == URI_SUCCESS;
    if (parsed.valid) {
        out.scheme = boost::algorithm::to_lower_copy(textOf(parsed.uri.scheme));
        out.host = textOf(parsed.uri.hostText);
        out.port = textOf(parsed.uri.portText);
        out.path = uriPathToString(parsed);
    }
    uriFreeUriMembersA(&parsed.uri);
    if (!parsed.valid || (out.scheme != "http" && out.scheme != "https") || out.host.empty()) {
        return false;
    }
    if (out.port.empty()) {
        out.port = out.scheme == "https" ? "443" : "80";
    }
    return true;
}

// A segment file name as the segmenter writes them: no separators, no escapes, nothing to reinterpret.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
    });
}

bool isPlaylistType(const std::string& mimeType) {
    return extensionForMimeType(mimeType) == ".m3u8";
}

bool isSegmentType(const std::string& mimeType) {
    const std::string lower = boost::algorithm::to_lower_copy(mimeType);
    return boost::algorithm::starts_with(lower, "audio/") || lower == "video/mp2t";
}

bool isArtworkType(const std::string& mimeType) {
    return mimeType == "image/png" || mimeType == "image/jpeg" || mimeType == "image/gif";
}

constexpr std::size_t STREAM_SENDFILE_STEP = 1 << 20;

// The state one answer through the cache shares between its continuations, all on the connection's strand.
// A streamed answer sends its body from the download's file as far as that is on disk, so whatever the
// player has not taken yet stays on disk, not in memory.
struct ProxiedAnswer {
    ProxiedAnswer() = default;
    ProxiedAnswer(const ProxiedAnswer&) = delete;
    ProxiedAnswer& operator=(const ProxiedAnswer&) = delete;
    ~ProxiedAnswer() { closeFile(); }

    void closeFile() {
        if (file >= 0) {
            ::close(file);
            file = -1;
        }
    }

    bool headQueued = false;
    bool answered = false;
    bool headWritten = false;
    // The fetch has put the whole object in place.
    bool downloaded = false;
    bool finished = false;
    // A send or a wait for room is outstanding; the deadline's wait is pending.
    bool sending = false;
    bool watching = false;
    int file = -1;
    // The connection's side of the answer: its deadline, socket and write queue.
    std::shared_ptr<AnswerStream> stream;
    uint64_t length = 0;
    uint64_t onDisk = 0;
    uint64_t sent = 0;
    // When the player last took bytes, or when it last had something to take after it had caught up.
    std::chrono::steady_clock::time_point lastProgress;
    std::string chunk;
};

using Shared = std::shared_ptr<Exchange>;
using Answer = std::shared_ptr<ProxiedAnswer>;

// The steps of a streamed answer, over the connection's deadline and socket.
void abandonStreamedAnswer(const Shared& self, const Answer& answer) {
    answer->finished = true;
    answer->closeFile();
    // The head promised a length that the body can no longer meet.
    self->currentRequest().keepAlive = false;
    answer->stream->abandon();
}

// The no-progress rule of the answer: while bytes on disk wait for the player and it takes none of them
// for the deadline, the connection goes. Waiting for the origin is the download's deadline, not this one.
void watchStreamedAnswer(const Shared& self, const Answer& answer) {
    if (answer->watching || answer->finished) {
        return;
    }
    answer->watching = true;
    const auto deadline = tavl::timings().cacheAnswer;
    answer->stream->armDeadline(
        answer->lastProgress + deadline, [self, answer, deadline](const boost::system::error_code& error) {
            answer->watching = false;
            if (error || self->isClosed() || answer->finished || answer->sent >= answer->onDisk) {
                return;
            }
            if (std::chrono::steady_clock::now() - answer->lastProgress >= deadline) {
                abandonStreamedAnswer(self, answer);
                return;
            }
            watchStreamedAnswer(self, answer);
        });
}

void onStreamedBytesSent(const Answer& answer, std::size_t bytes) {
    answer->sent += bytes;
    answer->lastProgress = std::chrono::steady_clock::now();
}

void pumpStreamedAnswer(const Shared& self, const Answer& answer) {
    if (self->isClosed() || answer->finished || !answer->headWritten || answer->sending) {
        return;
    }
    if (answer->sent >= answer->length) {
        if (answer->downloaded) {
            answer->finished = true;
            answer->closeFile();
            // Disarms the deadline; a wait that already fired sees the answer finished.
            answer->stream->finish();
        }
        return;
    }
    if (answer->sent >= answer->onDisk) {
        return;
    }
    watchStreamedAnswer(self, answer);
    const auto want =
        static_cast<std::size_t>(std::min<uint64_t>(answer->onDisk - answer->sent, STREAM_SENDFILE_STEP));
    const bool started = answer->stream->sendFilePart(
        answer->file, answer->sent, want, answer->chunk,
        [answer](std::size_t bytes) { onStreamedBytesSent(answer, bytes); },
        [self, answer] {
            answer->sending = false;
            pumpStreamedAnswer(self, answer);
        });
    if (!started) {
        abandonStreamedAnswer(self, answer);
        return;
    }
    answer->sending = true;
}

void writeProxiedResponseHeaders(const std::shared_ptr<AnswerStream>& stream,
                                 std::map<std::string, std::string>& upstreamHeaders, unsigned status,
                                 const std::string& reason) {
    Reply head = Reply::bare(static_cast<int>(status), reason).cachedFor(300);
    for (const auto& [name, value] : upstreamHeaders) {
        if (name == "content-length" || name == "content-type") {
            head.header(name, value);
        }
    }
    head.header("Cache-Status", "miss").header("Cache-Proxied", "streaming");
    stream->sendHead(head, [stream] { stream->stepDone(); });
}

// The configuration of a mount of type "hls-relay"; null for any other or unconfigured mount.
std::shared_ptr<MountConfig> hlsRelayMountConfig(RouteServices& services, const std::string& mountName) {
    auto mountConfig = services.config().findMountConfig(mountName);
    return mountConfig && mountConfig->hlsRelay ? mountConfig : nullptr;
}

} // namespace

void rewriteOriginPlaylist(std::string& text, const std::string& mountName, bool tls, const std::string& host,
                           uint16_t port) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = text.find_first_of("\r\n", begin);
        lines.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) {
            break;
        }
        begin = end + 1;
    }
    std::string out;
    out.reserve(text.size() + 64);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string& line = lines[i];
        if (line.size() >= 4 && boost::algorithm::iequals(line.substr(0, 4), "http")) {
            ParsedUri parsed;
            parsed.text = line;
            const char* errorPos = nullptr;
            parsed.valid = uriParseSingleUriA(&parsed.uri, parsed.text.c_str(), &errorPos) == URI_SUCCESS;
            std::string path = parsed.valid ? uriPathToString(parsed) : std::string();
            uriFreeUriMembersA(&parsed.uri);
            if (const auto at = path.find("/hls.m3u8"); at != std::string::npos) {
                path.erase(at, 9);
            }
            // The origin's mount is the part right after "/hls", also when its name is a prefix of "/hls".
            if (const auto span = originMountSpan(path)) {
                path.replace(span->begin, span->length, mountName);
            }
            line = std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port) + path;
        }
        if (i > 0) {
            out += "\n";
        }
        out += line;
    }
    text = std::move(out);
}

std::string getRelayUpstreamURL(RouteServices& services, const std::string& mountName) {
    const auto source = services.sources().findSource(mountName);
    if (!std::dynamic_pointer_cast<HTTPRelaySession>(source)) {
        return {};
    }
    // The relay pulls from the mount's configured URL; the configuration snapshot is safe to read from
    // any worker, unlike the relay's own client.
    const auto mountConfig = services.config().findMountConfig(mountName);
    return mountConfig ? mountConfig->relayUrl : std::string();
}

bool handleHLSPlaylistResponseFromCache(Exchange& exchange, RouteServices& services, const std::string& mountName) {
    const std::shared_ptr<MountConfig> mountConfig = hlsRelayMountConfig(services, mountName);
    if (!mountConfig) {
        return false;
    }
    const auto source = services.sources().findSource(mountName);
    if (!source) {
        exchange.reply(Reply::notFound());
        return true;
    }
    const auto relay = std::dynamic_pointer_cast<HTTPRelaySession>(source);
    if (!relay) {
        // An encoder feeds this mount: there is no origin to take the playlist from.
        LOG(spdlog::level::err, "{}: Mount is HLS relay but its source is not a relay.", escapeLogText(mountName));
        sendBadGateway(exchange);
        return true;
    }
    auto self = exchange.share();
    auto* routeServices = &services;
    auto onURL = [self, routeServices, mountConfig](const std::string& url) {
        boost::asio::post(self->executor(), [self, routeServices, mountConfig, url] {
            if (!self->isClosed()) {
                handleResponseFromCache(*self, *routeServices, url, false, true, mountConfig, isPlaylistType);
            }
        });
    };
    auto onFail = [self, mountName](int status) {
        boost::asio::post(self->executor(), [self, mountName, status] {
            if (status == CacheFailure::NotFound) {
                // The relay has logged the refused playlist.
                if (!self->isClosed()) {
                    self->reply(Reply::notFound());
                }
                return;
            }
            LOG(spdlog::level::err,
                "{}: Failed to parse active HLS relay URL from upstream. Upstream mount may be down.",
                escapeLogText(mountName));
            if (!self->isClosed()) {
                sendBadGateway(*self);
            }
        });
    };
    services.findActivePlaylist(relay, onURL, onFail);
    return true;
}

bool handleHLSSegmentResponseFromCache(Exchange& exchange, RouteServices& services, const std::string& requestPath) {
    const auto match = matchHLSSegmentPath(requestPath);
    if (!match) {
        LOG(spdlog::level::info, "Bad HLS segment url path?");
        return false;
    }
    const std::string mountName = "/" + match->mount;
    const std::string& file = match->file;
    const std::shared_ptr<MountConfig> mountConfig = hlsRelayMountConfig(services, mountName);
    if (!mountConfig) {
        return false;
    }
    const std::string upstream = getRelayUpstreamURL(services, mountName);
    UrlParts parts;
    if (upstream.empty() || !splitUrl(upstream, parts) || !isPlainFileName(file)) {
        return false;
    }
    const std::string url =
        parts.scheme + "://" + parts.host + ":" + parts.port + "/hls" + parts.path + "/" + file;
    return handleResponseFromCache(exchange, services, url, true, false, mountConfig, isSegmentType);
}

bool handleArtworkResponseFromCache(Exchange& exchange, RouteServices& services, const std::string& requestPath) {
    const auto match = matchArtworkMount(requestPath);
    if (!match) {
        return false;
    }
    const std::string mountName = "/" + *match;
    const auto mountConfig = services.config().findMountConfig(mountName);
    if (!mountConfig || getRelayUpstreamURL(services, mountName).empty()) {
        return false;
    }
    const auto source = services.sources().findSource(mountName);
    if (!source) {
        return false;
    }
    const auto metadata = source->getMetadata();
    if (!metadata) {
        return false;
    }
    const auto artwork = metadata->find("artwork_url");
    if (artwork == metadata->end() || requestPath.size() > artwork->second.size() ||
        !boost::algorithm::iends_with(artwork->second, requestPath)) {
        return false;
    }
    // Only artwork on the relay's own upstream is fetched; any other stays the listeners' to fetch.
    if (metadata->originArtworkUrl.empty() || !sameOrigin(metadata->originArtworkUrl, mountConfig->relayUrl)) {
        return false;
    }
    return handleResponseFromCache(exchange, services, metadata->originArtworkUrl, true, false, mountConfig,
                                   isArtworkType);
}

bool handleResponseFromCache(Exchange& exchange, RouteServices& services, const std::string& url, bool stream,
                             bool rewrite, const std::shared_ptr<MountConfig>& mountConfig,
                             std::function<bool(const std::string&)> acceptType) {
    // Every object of the cache comes from the mount's relay upstream; the callers build or check the
    // URL so, and this is the last word on it.
    if (!sameOrigin(url, mountConfig->relayUrl)) {
        exchange.reply(Reply::notFound());
        return true;
    }
    auto self = exchange.share();
    auto* routeServices = &services;
    auto answer = std::make_shared<ProxiedAnswer>();
    const std::string cacheDirectory = services.config().proxyCachePath;

    // Every answer from the cache is held to the listeners' send buffer (so the no-progress rule sees a
    // player that stops reading soon).
    answer->stream = exchange.stream();
    answer->stream->limitSendBuffer(ListenerSessionOptions::defaultSendBuffer);

    CachingProxy::HeadersCallback onHeaders;
    CachingProxy::DataCallback onData;
    // A HEAD request waits for the file and is answered by the static-file handler.
    if (stream && !exchange.currentRequest().headRequest) {
        onHeaders = [self, answer](CachingProxy::Headers& headers) {
            answer->headQueued = true;
            auto copy = headers;
            answer->stream->queueStep([answerStream = answer->stream, copy]() mutable {
                writeProxiedResponseHeaders(answerStream, copy, 200, "OK");
            });
            // Once the head is out, the body follows from the download's file.
            answer->stream->queueStep([self, answer] {
                answer->stream->stepDone();
                answer->headWritten = true;
                answer->lastProgress = std::chrono::steady_clock::now();
                pumpStreamedAnswer(self, answer);
            });
        };
        onData = [self, answer](const std::string& filePath, uint64_t bytesOnDisk, uint64_t length) {
            if (self->isClosed() || answer->finished) {
                return;
            }
            if (answer->file < 0) {
                answer->file = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
                if (answer->file < 0) {
                    LOG(spdlog::level::err, "Failed to open {} to stream it: {}", filePath,
                        std::generic_category().message(errno));
                    abandonStreamedAnswer(self, answer);
                    return;
                }
            }
            // A player that had taken everything has had nothing to take until now.
            if (answer->sent >= answer->onDisk) {
                answer->lastProgress = std::chrono::steady_clock::now();
            }
            answer->onDisk = bytesOnDisk;
            answer->length = length;
            pumpStreamedAnswer(self, answer);
        };
    }
    auto onDownloaded = [self, routeServices, answer, cacheDirectory](const std::string& file, int seconds) {
        if (answer->answered || self->isClosed()) {
            return;
        }
        answer->answered = true;
        if (!file.empty()) {
            handleStaticFile(*self, *routeServices, file, cacheDirectory, {"Cache-Status: miss"}, seconds);
            return;
        }
        answer->downloaded = true;
        pumpStreamedAnswer(self, answer);
    };
    auto onError = [self, answer](int status) {
        boost::asio::post(self->executor(), [self, answer, status] {
            if (answer->answered || self->isClosed()) {
                return;
            }
            answer->answered = true;
            if (answer->headQueued) {
                abandonStreamedAnswer(self, answer);
                return;
            }
            if (status == CacheFailure::NotFound) {
                self->reply(Reply::notFound());
            } else if (status == CacheFailure::Timeout) {
                self->reply(Reply::bare(504, "Gateway Timeout"));
            } else {
                sendBadGateway(*self);
            }
        });
    };
    auto onCached = [self, routeServices, answer, cacheDirectory](const std::string& file, int seconds) {
        boost::asio::post(self->executor(), [self, routeServices, answer, cacheDirectory, file, seconds] {
            if (answer->answered || self->isClosed()) {
                return;
            }
            answer->answered = true;
            handleStaticFile(*self, *routeServices, file, cacheDirectory, {"Cache-Status: hit"}, seconds);
        });
    };
    CachingProxy::TransformCallback transform;
    if (rewrite) {
        transform = [mountName = mountConfig->name, tls = exchange.connectionFacts().tls, host = services.config().hostname,
                     port = exchange.endpoints().localPort()](std::string& text) {
            rewriteOriginPlaylist(text, mountName, tls, host, port);
        };
    }
    services.fetchFromOrigin(exchange.executor(), url,
                             CachingProxy::filterUpstreamHeaders(exchange.currentRequest().headers),
                             {std::move(onHeaders), std::move(onDownloaded), std::move(onError), std::move(onData),
                              std::move(onCached), std::move(transform), std::move(acceptType)});
    return true;
}
