#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

#include "client/tls_socket.h"
#include "http/HTTPResponder.h"

class HTTPStreamingServer;

// The request handler of one accepted connection: reads a request head within 15 seconds and answers
// it. Runs on the accepting server's strand and keeps itself alive through its pending handlers.
class HTTPSessionFactory : public std::enable_shared_from_this<HTTPSessionFactory>,
                           public HTTPResponder<HTTPSessionFactory> {
public:
    HTTPSessionFactory(tls_socket_t&& socket, HTTPStreamingServer* server,
                       const std::shared_ptr<boost::asio::ssl::context>& clientTLSContext);

    void start();

    // Owner services of the response writer.
    void handleError(const boost::system::error_code& error);
    void finishResponse();

    tls_socket_t socket;
    HTTPStreamingServer* server;
    boost::asio::io_context::strand* strand;
    std::string path;

private:
    void readRequest();
    void onRequestRead(const boost::system::error_code& error, std::size_t bytes);
    void onDeadline(const boost::system::error_code& error);
    void close();

    std::shared_ptr<boost::asio::ssl::context> clientTLSContext;
    boost::asio::steady_timer requestTimer;
    boost::asio::streambuf requestBuffer;
    std::string requestLine;
    std::string clientAddress;
    bool closed = false;
};
