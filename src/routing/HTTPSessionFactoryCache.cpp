// Answers from the origin cache for mounts relayed with "hls-relay": the media playlist (rewritten so that
// its links point back here), the segments and the artwork, fetched once from the origin and served as
// files of the proxy cache directory; the first requester of a segment gets its bytes as they arrive.

#include <algorithm>
#include <cctype>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "AsyncFile.h"
#include "HttpHelpers.h"
#include "MountConfig.h"
#include "ServerConfig.h"
#include "http/HTTPStreamingServer.h"
#include "http/SourceSessionMap.h"
#include "http/StreamingException.h"
#include "logger.h"
#include "relay/CachingProxy.h"
#include "relay/HTTPRelaySession.h"
#include "routing/HTTPSessionFactory.h"
#include "routing/PathMatch.h"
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

// The state one streamed answer shares between its continuations.
struct ProxiedAnswer {
    bool headQueued = false;
    bool answered = false;
};

// The configuration of a mount of type "hls-relay"; null for any other or unconfigured mount.
std::shared_ptr<MountConfig> hlsRelayMountConfig(const std::string& mountName) {
    try {
        auto mountConfig = getConfig()->getMountConfig(mountName);
        return mountConfig->hlsRelay ? mountConfig : nullptr;
    } catch (const MountNotConfiguredException&) {
        return nullptr;
    }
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

std::string HTTPSessionFactory::getRelayUpstreamURL(const std::string& mountName) {
    const auto source = server->sourceSessions->getSource(mountName);
    if (!std::dynamic_pointer_cast<HTTPRelaySession>(source)) {
        return {};
    }
    // The relay pulls from the mount's configured URL; the configuration snapshot is safe to read from
    // any worker, unlike the relay's own client.
    try {
        return getConfig()->getMountConfig(mountName)->relayUrl;
    } catch (const MountNotConfiguredException&) {
        return {};
    }
}

bool HTTPSessionFactory::handleHLSPlaylistResponseFromCache(const std::string& mountName) {
    const std::shared_ptr<MountConfig> mountConfig = hlsRelayMountConfig(mountName);
    if (!mountConfig) {
        return false;
    }
    std::shared_ptr<HTTPSourceSession> source;
    try {
        source = server->sourceSessions->getSource(mountName);
    } catch (const MountNotFoundException&) {
        sendNotFound();
        return true;
    }
    const auto relay = std::dynamic_pointer_cast<HTTPRelaySession>(source);
    if (!relay) {
        // An encoder feeds this mount: there is no origin to take the playlist from.
        LOG(spdlog::level::err, "{}: Mount is HLS relay but its source is not a relay.", escapeLogText(mountName));
        sendBadGateway();
        return true;
    }
    auto self = shared_from_this();
    auto onURL = [self, mountConfig](const std::string& url) {
        boost::asio::post(*self->strand, [self, mountConfig, url] {
            if (!self->closed) {
                self->handleResponseFromCache(url, false, true, mountConfig, isPlaylistType);
            }
        });
    };
    auto onFail = [self, mountName] {
        boost::asio::post(*self->strand, [self, mountName] {
            LOG(spdlog::level::err,
                "{}: Failed to parse active HLS relay URL from upstream. Upstream mount may be down.",
                escapeLogText(mountName));
            if (!self->closed) {
                self->sendBadGateway();
            }
        });
    };
    boost::asio::post(*relay->strand, [self, relay, onURL, onFail] {
        relay->getActiveHLSRelayURL(self->clientTLSContext, onURL, onFail);
    });
    return true;
}

bool HTTPSessionFactory::handleHLSSegmentResponseFromCache(const std::string& requestPath) {
    const auto match = matchHLSSegmentPath(requestPath);
    if (!match) {
        LOG(spdlog::level::info, "Bad HLS segment url path?");
        return false;
    }
    const std::string mountName = "/" + match->mount;
    const std::string& file = match->file;
    const std::shared_ptr<MountConfig> mountConfig = hlsRelayMountConfig(mountName);
    if (!mountConfig) {
        return false;
    }
    std::string upstream;
    try {
        upstream = getRelayUpstreamURL(mountName);
    } catch (const MountNotFoundException&) {
        return false;
    }
    UrlParts parts;
    if (upstream.empty() || !splitUrl(upstream, parts) || !isPlainFileName(file)) {
        return false;
    }
    const std::string url =
        parts.scheme + "://" + parts.host + ":" + parts.port + "/hls" + parts.path + "/" + file;
    return handleResponseFromCache(url, true, false, mountConfig, isSegmentType);
}

bool HTTPSessionFactory::handleArtworkResponseFromCache(const std::string& requestPath) {
    const auto match = matchArtworkMount(requestPath);
    if (!match) {
        return false;
    }
    const std::string mountName = "/" + *match;
    std::shared_ptr<MountConfig> mountConfig;
    try {
        mountConfig = getConfig()->getMountConfig(mountName);
    } catch (const MountNotConfiguredException&) {
        return false;
    }
    std::shared_ptr<HTTPSourceSession> source;
    try {
        if (getRelayUpstreamURL(mountName).empty()) {
            return false;
        }
        source = server->sourceSessions->getSource(mountName);
    } catch (const MountNotFoundException&) {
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
    if (metadata->originArtworkUrl.empty()) {
        return false;
    }
    return handleResponseFromCache(metadata->originArtworkUrl, true, false, mountConfig, isArtworkType);
}

bool HTTPSessionFactory::handleResponseFromCache(const std::string& url, bool stream, bool rewrite,
                                                 const std::shared_ptr<MountConfig>& mountConfig,
                                                 std::function<bool(const std::string&)> acceptType) {
    auto& cache = CachingProxy::instance();
    auto self = shared_from_this();
    auto answer = std::make_shared<ProxiedAnswer>();
    const std::string cacheDirectory = getConfig()->proxyCachePath;

    CachingProxy::HeadersCallback onHeaders;
    CachingProxy::DataCallback onData;
    // A HEAD request waits for the file and is answered by the static-file handler.
    if (stream && !headRequest) {
        onHeaders = [self, answer](CachingProxy::Headers& headers) {
            answer->headQueued = true;
            auto copy = headers;
            self->writeQueue.push_back([self, copy]() mutable { self->writeProxiedResponseHeaders(copy, 200, "OK"); });
            self->runNextQueuedWrite();
        };
        {
            onData = [self, url](std::string&, std::string& chunk) {
                if (chunk.empty()) {
                    LOG(spdlog::level::warn, "{}: Ignoring 0 length response read", escapeLogText(url));
                    return;
                }
                ++self->pendingWrites;
                auto buffer = makeAlignedWriteBuffer(chunk);
                self->writeQueue.push_back([self, buffer] {
                    boost::asio::async_write(
                        self->socket, boost::asio::buffer(buffer.data, buffer.size),
                        boost::asio::bind_executor(*self->strand, [self, buffer](const boost::system::error_code& error,
                                                                                 std::size_t written) {
                            self->bytesWritten += written;
                            self->bodyBytes += written;
                            self->onProxiedWriteDone(error);
                        }));
                });
                self->runNextQueuedWrite();
            };
        }
    }
    auto onDownloaded = [self, answer, cacheDirectory](const std::string& file, int seconds) {
        if (answer->answered || self->closed) {
            return;
        }
        answer->answered = true;
        if (!file.empty()) {
            self->handleStaticFile(file, cacheDirectory, {"Cache-Status: miss"}, seconds);
            return;
        }
        if (self->pendingWrites == 0 && !self->writeInProgress) {
            self->finishResponse();
        } else {
            self->finishWhenDrained = true;
        }
    };
    auto onError = [self, answer](int status) {
        boost::asio::post(*self->strand, [self, answer, status] {
            if (answer->answered || self->closed) {
                return;
            }
            answer->answered = true;
            if (answer->headQueued) {
                // The head promised a length that the body can no longer meet.
                self->keepAlive = false;
                self->close();
                return;
            }
            if (status == CacheFailure::NotFound) {
                self->sendNotFound();
            } else if (status == CacheFailure::Timeout) {
                self->sendStringResponse(504, "Gateway Timeout", std::string(), CONTENT_TYPE_NONE, 0, {});
            } else {
                self->sendBadGateway();
            }
        });
    };
    auto onCached = [self, answer, cacheDirectory](const std::string& file, int seconds) {
        boost::asio::post(*self->strand, [self, answer, cacheDirectory, file, seconds] {
            if (answer->answered || self->closed) {
                return;
            }
            answer->answered = true;
            self->handleStaticFile(file, cacheDirectory, {"Cache-Status: hit"}, seconds);
        });
    };
    CachingProxy::TransformCallback transform;
    if (rewrite) {
        transform = [mountName = mountConfig->name, tls = socket.useTLS, host = getConfig()->hostname,
                     port = localPort()](std::string& text) { rewriteOriginPlaylist(text, mountName, tls, host, port); };
    }
    cache.httpGet(server->ioContext, *strand, clientTLSContext, url, CachingProxy::filterUpstreamHeaders(requestHeaders),
                  std::move(onHeaders), std::move(onDownloaded), std::move(onError), std::move(onData),
                  std::move(onCached), std::move(transform), std::move(acceptType));
    return true;
}

void HTTPSessionFactory::writeProxiedResponseHeaders(std::map<std::string, std::string>& upstreamHeaders,
                                                     unsigned status, const std::string& reason) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : upstreamHeaders) {
        if (name == "content-length" || name == "content-type") {
            lines.push_back(name + ": " + value);
        }
    }
    lines.emplace_back("Cache-Status: miss");
    lines.emplace_back("Cache-Proxied: streaming");
    ++pendingWrites;
    writeResponseHeaders(static_cast<int>(status), reason, std::string(), std::string(), 300, true, lines);
    auto self = shared_from_this();
    boost::asio::async_write(socket, boost::asio::buffer(writeBuffer),
                             boost::asio::bind_executor(*strand, [self](const boost::system::error_code& error,
                                                                        std::size_t written) {
                                 self->bytesWritten += written;
                                 self->onProxiedWriteDone(error);
                             }));
}

void HTTPSessionFactory::onProxiedWriteDone(const boost::system::error_code& error) {
    writeInProgress = false;
    --pendingWrites;
    if (error) {
        handleError(error);
        return;
    }
    if (closed) {
        return;
    }
    if (finishWhenDrained && pendingWrites == 0 && writeQueue.empty()) {
        finishWhenDrained = false;
        finishResponse();
        return;
    }
    runNextQueuedWrite();
}
