#pragma once

// The response writer of the sessions and the request handler: heads, string answers, their writes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "HttpHelpers.h"
#include "ServerConfig.h"
#include "http/ContentTypes.h"
#include "http/HTTPStreamingServer.h"
#include "http/HeadWriter.h"
#include "http/Request.h"

// Writes response heads and string responses for its owner T (a session or the request handler), which
// supplies socket, strand, server, handleError and finishResponse; the request being answered is held
// here. Used only on T's strand; at most one write is outstanding per owner.
template <typename T>
class HTTPResponder {
public:
    HTTPResponder() = default;
    explicit HTTPResponder(Request requestIn) : request(std::move(requestIn)) {}
    // requestHeaders refers into this object's request.
    HTTPResponder(const HTTPResponder&) = delete;
    HTTPResponder& operator=(const HTTPResponder&) = delete;

    // Builds the response into writeBuffer; writes nothing.
    void writeResponseHeaders(int status, const std::string& reason, const std::string& body,
                              const std::string& contentTypeLine, int cacheSeconds, bool headOnly,
                              const std::vector<std::string>& extraHeaders) {
        request.statusCode = status;
        bool icyHeaders = false;
        std::size_t extraSize = 0;
        for (const auto& line : extraHeaders) {
            icyHeaders = icyHeaders || line.find("icy-") != std::string::npos;
            extraSize += line.size() + 2;
        }

        static const std::string anyOrigin = "*";
        const auto originIt = request.headers.find("origin");
        const std::string& origin = originIt != request.headers.end() ? originIt->second : anyOrigin;
        const std::string& date = httpDateText();

        // Written in place into room made once for the whole head, each part copied without a check of
        // the string's own; the custom lines are appended by the configuration between the two parts.
        std::string& out = writeBuffer;
        out.clear();
        out.reserve(512 + extraSize + (headOnly ? 0 : body.size()));
        {
            tavl::HeadWriter head(out, 96 + reason.size() + contentTypeLine.size());
            head.put("HTTP/1.1 ");
            head.putDecimal(status);
            head.put(' ');
            head.put(reason);
            head.put("\r\nServer: tavlostream\r\n");
            head.put(contentTypeLine);
            if (!headOnly) {
                head.put("Content-Length: ");
                head.putDecimal(body.size());
                head.put("\r\n");
            }
        }
        const ServerConfig::CustomHeaderLevels custom = appendCustomHeaders(out, origin);
        tavl::HeadWriter head(out, 400 + extraSize + 2 * date.size() + origin.size() + custom.exposeHeaders->size() +
                                       (headOnly || request.headRequest ? 0 : body.size()));
        for (const auto& line : extraHeaders) {
            head.put(line);
            head.put("\r\n");
        }
        if (cacheSeconds > 0) {
            head.put("Cache-Control: max-age=");
            head.putDecimal(cacheSeconds);
            head.put("\r\n");
        } else if (cacheSeconds == 0) {
            head.put("Cache-Control: max-age=0, no-cache, no-store\r\n");
        }
        head.put("Date: ");
        head.put(date);
        head.put("\r\n");
        if (cacheSeconds <= 0) {
            head.put("Expires: ");
            head.put(date);
            head.put("\r\nPragma: no-cache\r\n");
        }
        if (custom.originAllowed) {
            head.put("Access-Control-Allow-Origin: ");
            head.put(origin);
            head.put("\r\n");
        }
        head.put("Access-Control-Expose-Headers: ");
        if (icyHeaders) {
            head.put("Content-Type, icy-metaint, icy-br, ice-audio-info, icy-description, icy-genre, icy-name, "
                     "icy-samplerate, icy-url");
            if (!custom.exposeHeaders->empty()) {
                head.put(", ");
                head.put(*custom.exposeHeaders);
            }
        } else {
            head.put(*custom.exposeHeaders);
        }
        if (request.keepAlive) {
            head.put("\r\nKeep-Alive: timeout=15\r\nConnection: ");
            head.put(CONNECTION_KEEP_ALIVE);
        } else {
            head.put("\r\nConnection: ");
            head.put(CONNECTION_CLOSE);
        }
        head.put("\r\n\r\n");
        // A HEAD answer keeps the Content-Length of the body a GET would get, but not the body.
        if (!headOnly && !request.headRequest) {
            head.put(body);
            request.bodyBytes += body.size();
        }
    }

    // Writes all of data (which must stay unchanged until the completion), then runs the callback.
    void writeThenCallback(const std::string& data, std::function<void()> callback) {
        auto self = static_cast<T*>(this)->shared_from_this();
        T* owner = static_cast<T*>(this);
        boost::asio::async_write(
            owner->socket, boost::asio::buffer(data),
            boost::asio::bind_executor(*owner->strand, [self, owner, callback = std::move(callback)](
                                                           const boost::system::error_code& error, std::size_t n) {
                owner->bytesWritten += n;
                if (error) {
                    owner->handleError(error);
                    return;
                }
                if (callback) {
                    callback();
                }
            }));
    }

    void sendStringResponse(int status, const std::string& reason, const std::string& body,
                            const std::string& contentTypeLine, int cacheSeconds,
                            const std::vector<std::string>& extraHeaders) {
        sendStringResponseThenCallback(status, reason, body, contentTypeLine, cacheSeconds, extraHeaders, nullptr);
    }

    void sendStringResponseThenCallback(int status, const std::string& reason, const std::string& body,
                                        const std::string& contentTypeLine, int cacheSeconds,
                                        const std::vector<std::string>& extraHeaders,
                                        std::function<void()> callback) {
        writeResponseHeaders(status, reason, body, contentTypeLine, cacheSeconds, false, extraHeaders);
        T* owner = static_cast<T*>(this);
        writeThenCallback(writeBuffer, [owner, callback = std::move(callback)] {
            owner->finishResponse();
            if (callback) {
                callback();
            }
        });
    }

    // A head without body and without end of exchange: the connection stays open for a stream.
    void sendResponseHeadersThenCallback(int status, const std::string& reason, const std::string& contentTypeLine,
                                         int cacheSeconds, const std::vector<std::string>& extraHeaders,
                                         std::function<void()> callback) {
        writeResponseHeaders(status, reason, std::string(), contentTypeLine, cacheSeconds, true, extraHeaders);
        writeThenCallback(writeBuffer, std::move(callback));
    }

    // The custom header lines of this answer appended to out; the expose list refers into the current
    // configuration record, which outlives the head being built.
    ServerConfig::CustomHeaderLevels appendCustomHeaders(std::string& out, const std::string& origin) const {
        const T* owner = static_cast<const T*>(this);
        static const std::string noHost;
        const auto hostIt = request.headers.find("host");
        const std::string& host = hostIt != request.headers.end() ? hostIt->second : noHost;
        static const ListenSocketConfig noSocket;
        const ListenSocketConfig& socketConfig = owner->server ? owner->server->listenSocket : noSocket;
        return getConfig()->appendCustomHeaders(out, host, request.path, socketConfig, origin);
    }

    // The request being answered. keepAlive, headRequest, requestHeaders (headers), statusCode and
    // bodyBytes live in it.
    Request request;
    // The request's headers under the name the sessions read them by.
    HeaderFields& requestHeaders = request.headers;
    std::string writeBuffer;
    uint64_t bytesWritten = 0;
};
