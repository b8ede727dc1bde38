#pragma once

// The authentication services a request handler gives its authenticator, over the running server.

#include "routing/Authenticator.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>

class ListenerRegistry;

// The authentication services of one connection: the process's configuration and login limiter, the
// password check on the connection's strand, webhook requests through the outgoing HTTP client (with its
// deadline) and the listener figures of the registry and of the realtime statistics.
class ServerAuthServices : public AuthServices {
  public:
    ServerAuthServices(boost::asio::io_context& ioContext, boost::asio::io_context::strand& strand,
                       std::shared_ptr<boost::asio::ssl::context> clientTLSContext,
                       ListenerRegistry* listeners);

    const ServerConfig& config() override;
    LoginLimiter& loginLimiter() override;
    void verifyPassword(const std::string& password, const std::string& stored, const std::string& clientKey,
                        std::function<void(PasswordVerdict)> done) override;
    void postForm(const std::string& url, std::shared_ptr<Form> form, std::shared_ptr<Form> headers,
                  std::function<void(std::optional<std::string> head)> done) override;
    std::size_t listenerCount(const std::string& mount) override;
    void addListenerStats(const std::string& mount, const std::string& clientAddress,
                          const std::string& userAgent, std::shared_ptr<Form> form,
                          std::function<void()> then) override;

  private:
    boost::asio::io_context& ioContext;
    boost::asio::io_context::strand& strand;
    std::shared_ptr<boost::asio::ssl::context> clientTLSContext;
    ListenerRegistry* listeners;
};
