// Answers from the origin cache for mounts relayed with "hls-relay": the media playlist (rewritten so that
// its links point back here), the segments and the artwork, fetched once from the origin and served as
// files of the proxy cache directory; the first requester of a segment gets its bytes as they arrive.

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <system_error>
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
#include "StreamingException.h"
#include "listener/HTTPListenerSession.h"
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

constexpr std::size_t STREAM_SENDFILE_STEP = 1 << 20;
constexpr std::size_t STREAM_TLS_CHUNK = 32768;

// The state one answer through the cache shares between its continuations, all on the factory's strand.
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
    uint64_t length = 0;
    uint64_t onDisk = 0;
    uint64_t sent = 0;
    // When the player last took bytes, or when it last had something to take after it had caught up.
    std::chrono::steady_clock::time_point lastProgress;
    std::string chunk;
};

using Factory = std::shared_ptr<HTTPSessionFactory>;
using Answer = std::shared_ptr<ProxiedAnswer>;

} // namespace

// The steps of a streamed answer; they drive the connection's socket and deadline.
struct HTTPSessionFactory::StreamedAnswerSteps {
    static void abandonStreamedAnswer(const Factory& self, const Answer& answer) {
        answer->finished = true;
        answer->closeFile();
        // The head promised a length that the body can no longer meet.
        self->request.keepAlive = false;
        self->close();
    }

    // The no-progress rule of the answer: while bytes on disk wait for the player and it takes none of them
    // for the deadline, the connection goes. Waiting for the origin is the download's deadline, not this one.
    static void watchStreamedAnswer(const Factory& self, const Answer& answer) {
        if (answer->watching || answer->finished) {
            return;
        }
        answer->watching = true;
        self->requestTimer.expires_at(answer->lastProgress + self->cacheAnswerDeadline);
        self->requestTimer.async_wait(
            boost::asio::bind_executor(*self->strand, [self, answer](const boost::system::error_code& error) {
                answer->watching = false;
                if (error || self->closed || answer->finished || answer->sent >= answer->onDisk) {
                    return;
                }
                if (std::chrono::steady_clock::now() - answer->lastProgress >= self->cacheAnswerDeadline) {
                    abandonStreamedAnswer(self, answer);
                    return;
                }
                watchStreamedAnswer(self, answer);
            }));
    }

    static void onStreamedBytesSent(const Factory& self, const Answer& answer, std::size_t bytes) {
        answer->sent += bytes;
        self->bytesWritten += bytes;
        self->request.bodyBytes += bytes;
        answer->lastProgress = std::chrono::steady_clock::now();
    }

    static void pumpStreamedAnswer(const Factory& self, const Answer& answer) {
        if (self->closed || answer->finished || !answer->headWritten || answer->sending) {
            return;
        }
        if (answer->sent >= answer->length) {
            if (answer->downloaded) {
                answer->finished = true;
                answer->closeFile();
                // Disarms the deadline; a wait that already fired sees the answer finished.
                self->requestTimer.expires_at(boost::asio::steady_timer::time_point::max());
                self->finishResponse();
            }
            return;
        }
        if (answer->sent >= answer->onDisk) {
            return;
        }
        watchStreamedAnswer(self, answer);
        const auto want =
            static_cast<std::size_t>(std::min<uint64_t>(answer->onDisk - answer->sent, STREAM_SENDFILE_STEP));
        auto* tcp = self->socket.lowest_layer();
        if (tcp == nullptr || !tcp->is_open()) {
            abandonStreamedAnswer(self, answer);
            return;
        }
        if (!self->socket.useTLS) {
            // The socket is non-blocking since its first asynchronous operation: a full buffer gives EAGAIN.
            off_t offset = static_cast<off_t>(answer->sent);
            const ssize_t n = ::sendfile(tcp->native_handle(), answer->file, &offset, want);
            if (n > 0) {
                onStreamedBytesSent(self, answer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                abandonStreamedAnswer(self, answer);
                return;
            }
            answer->sending = true;
            tcp->async_wait(
                boost::asio::ip::tcp::socket::wait_write,
                boost::asio::bind_executor(*self->strand, [self, answer](const boost::system::error_code& error) {
                    answer->sending = false;
                    if (error) {
                        self->handleError(error);
                        return;
                    }
                    pumpStreamedAnswer(self, answer);
                }));
            return;
        }
        // Over TLS the bytes pass through memory, one chunk at a time.
        answer->chunk.resize(std::min(want, STREAM_TLS_CHUNK));
        const ssize_t n =
            ::pread(answer->file, answer->chunk.data(), answer->chunk.size(), static_cast<off_t>(answer->sent));
        if (n <= 0) {
            abandonStreamedAnswer(self, answer);
            return;
        }
        answer->chunk.resize(static_cast<std::size_t>(n));
        answer->sending = true;
        boost::asio::async_write(
            self->socket, boost::asio::buffer(answer->chunk),
            boost::asio::bind_executor(
                *self->strand, [self, answer](const boost::system::error_code& error, std::size_t written) {
                    answer->sending = false;
                    if (error) {
                        self->handleError(error);
                        return;
                    }
                    onStreamedBytesSent(self, answer, written);
                    pumpStreamedAnswer(self, answer);
                }));
    }
};

namespace {

// The configuration of a mount of type "hls-relay"; null for any other or unconfigured mount.
std::shared_ptr<MountConfig> hlsRelayMountConfig(const std::string& mountName) {
    auto mountConfig = getConfig()->findMountConfig(mountName);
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

std::string HTTPSessionFactory::getRelayUpstreamURL(const std::string& mountName) {
    const auto source = server->sourceSessions->findSource(mountName);
    if (!std::dynamic_pointer_cast<HTTPRelaySession>(source)) {
        return {};
    }
    // The relay pulls from the mount's configured URL; the configuration snapshot is safe to read from
    // any worker, unlike the relay's own client.
    const auto mountConfig = getConfig()->findMountConfig(mountName);
    return mountConfig ? mountConfig->relayUrl : std::string();
}

bool HTTPSessionFactory::handleHLSPlaylistResponseFromCache(const std::string& mountName) {
    const std::shared_ptr<MountConfig> mountConfig = hlsRelayMountConfig(mountName);
    if (!mountConfig) {
        return false;
    }
    const auto source = server->sourceSessions->findSource(mountName);
    if (!source) {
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
    const std::string upstream = getRelayUpstreamURL(mountName);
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
    const auto mountConfig = getConfig()->findMountConfig(mountName);
    if (!mountConfig || getRelayUpstreamURL(mountName).empty()) {
        return false;
    }
    const auto source = server->sourceSessions->findSource(mountName);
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

    // Every answer from the cache is held to the listeners' send buffer (so the no-progress rule sees a
    // player that stops reading soon).
    if (auto* tcp = socket.lowest_layer(); tcp != nullptr && tcp->is_open()) {
        boost::system::error_code ignored;
        tcp->set_option(boost::asio::socket_base::send_buffer_size(HTTPListenerSession::sendBufferSize),
                        ignored);
    }

    CachingProxy::HeadersCallback onHeaders;
    CachingProxy::DataCallback onData;
    // A HEAD request waits for the file and is answered by the static-file handler.
    if (stream && !request.headRequest) {
        onHeaders = [self, answer](CachingProxy::Headers& headers) {
            answer->headQueued = true;
            auto copy = headers;
            self->writeQueue.push_back([self, copy]() mutable { self->writeProxiedResponseHeaders(copy, 200, "OK"); });
            // Once the head is out, the body follows from the download's file.
            self->writeQueue.push_back([self, answer] {
                self->writeInProgress = false;
                answer->headWritten = true;
                answer->lastProgress = std::chrono::steady_clock::now();
                StreamedAnswerSteps::pumpStreamedAnswer(self, answer);
            });
            self->runNextQueuedWrite();
        };
        onData = [self, answer](const std::string& filePath, uint64_t bytesOnDisk, uint64_t length) {
            if (self->closed || answer->finished) {
                return;
            }
            if (answer->file < 0) {
                answer->file = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
                if (answer->file < 0) {
                    LOG(spdlog::level::err, "Failed to open {} to stream it: {}", filePath,
                        std::generic_category().message(errno));
                    StreamedAnswerSteps::abandonStreamedAnswer(self, answer);
                    return;
                }
            }
            // A player that had taken everything has had nothing to take until now.
            if (answer->sent >= answer->onDisk) {
                answer->lastProgress = std::chrono::steady_clock::now();
            }
            answer->onDisk = bytesOnDisk;
            answer->length = length;
            StreamedAnswerSteps::pumpStreamedAnswer(self, answer);
        };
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
        answer->downloaded = true;
        StreamedAnswerSteps::pumpStreamedAnswer(self, answer);
    };
    auto onError = [self, answer](int status) {
        boost::asio::post(*self->strand, [self, answer, status] {
            if (answer->answered || self->closed) {
                return;
            }
            answer->answered = true;
            if (answer->headQueued) {
                StreamedAnswerSteps::abandonStreamedAnswer(self, answer);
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
    runNextQueuedWrite();
}
