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

        // Appended in place, line by line, without a string per part; the literals with their lengths.
        using namespace std::string_view_literals;
        std::string& out = writeBuffer;
        out.clear();
        out.reserve(512 + extraSize + (headOnly ? 0 : body.size()));
        out += "HTTP/1.1 "sv;
        appendDecimal(out, status);
        out += ' ';
        out += reason;
        out += "\r\nServer: tavlostream\r\n"sv;
        out += contentTypeLine;
        if (!headOnly) {
            out += "Content-Length: "sv;
            appendDecimal(out, body.size());
            out += "\r\n"sv;
        }
        const ServerConfig::CustomHeaderLevels custom = appendCustomHeaders(out, origin);
        for (const auto& line : extraHeaders) {
            out += line;
            out += "\r\n"sv;
        }
        if (cacheSeconds > 0) {
            out += "Cache-Control: max-age="sv;
            appendDecimal(out, cacheSeconds);
            out += "\r\n"sv;
        } else if (cacheSeconds == 0) {
            out += "Cache-Control: max-age=0, no-cache, no-store\r\n"sv;
        }
        out += "Date: "sv;
        out += date;
        out += "\r\n"sv;
        if (cacheSeconds <= 0) {
            out += "Expires: "sv;
            out += date;
            out += "\r\nPragma: no-cache\r\n"sv;
        }
        if (custom.originAllowed) {
            out += "Access-Control-Allow-Origin: "sv;
            out += origin;
            out += "\r\n"sv;
        }
        out += "Access-Control-Expose-Headers: "sv;
        if (icyHeaders) {
            out += "Content-Type, icy-metaint, icy-br, ice-audio-info, icy-description, icy-genre, icy-name, "
                   "icy-samplerate, icy-url"sv;
            if (!custom.exposeHeaders->empty()) {
                out += ", "sv;
                out += *custom.exposeHeaders;
            }
        } else {
            out += *custom.exposeHeaders;
        }
        out += "\r\n"sv;
        if (request.keepAlive) {
            out += "Keep-Alive: timeout=15\r\n"sv;
        }
        out += "Connection: "sv;
        out += request.keepAlive ? CONNECTION_KEEP_ALIVE : CONNECTION_CLOSE;
        out += "\r\n\r\n"sv;
        // A HEAD answer keeps the Content-Length of the body a GET would get, but not the body.
        if (!headOnly && !request.headRequest) {
            out += body;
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
