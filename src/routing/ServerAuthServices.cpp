// The authentication services over the running server.

#include "routing/ServerAuthServices.h"

#include "ServerConfig.h"
#include "ads/RealtimeStatsCollector.h"
#include "client/BeastHTTPFactory.h"
#include "http/ListenerRegistry.h"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/http/verb.hpp>

// The I/O context and the strand are kept by reference and the registry as a bare pointer, so all
// three must outlive this object. Only the TLS context is shared.
ServerAuthServices::ServerAuthServices(boost::asio::io_context& ioContextIn,
                                       boost::asio::io_context::strand& strandIn,
                                       std::shared_ptr<boost::asio::ssl::context> clientTLSContextIn,
                                       ListenerRegistry* listenersIn)
    : ioContext(ioContextIn), strand(strandIn), clientTLSContext(std::move(clientTLSContextIn)),
      listeners(listenersIn) {}

const ServerConfig& ServerAuthServices::config() {
    return *getConfig();
}

LoginLimiter& ServerAuthServices::loginLimiter() {
    return LoginLimiter::instance();
}

void ServerAuthServices::verifyPassword(const std::string& password, const std::string& stored,
                                        const std::string& clientKey,
                                        std::function<void(PasswordVerdict)> done) {
    verifyPasswordOnStrand(strand, password, stored, clientKey, std::move(done));
}

void ServerAuthServices::postForm(const std::string& url, std::shared_ptr<Form> form,
                                  std::shared_ptr<Form> headers,
                                  std::function<void(std::optional<std::string> head)> done) {
    auto client = std::make_shared<BeastHTTPFactory>(ioContext, strand, clientTLSContext);
    // Both outcomes end in done, so the caller handles one callback: nullopt when there is no
    // answer, otherwise the response head. The response body is dropped. The lambdas copy done and
    // do not capture this, so they do not depend on this object's lifetime.
    client->request(
        url, boost::beast::http::verb::post, std::move(form), std::move(headers), config().httpProxy, [] {},
        [done] { done(std::nullopt); }, [done](std::string& head, std::string&) { done(head); });
}

// A null registry is allowed and reads as zero listeners.
std::size_t ServerAuthServices::listenerCount(const std::string& mount) {
    return listeners != nullptr ? listeners->getListenerCount(mount) : 0;
}

// The figures are optional: then runs whether or not they could be read. Without a collector it
// runs inside this call, so the caller must have its own state in order before calling.
void ServerAuthServices::addListenerStats(const std::string& mount, const std::string& clientAddress,
                                          const std::string& userAgent, std::shared_ptr<Form> form,
                                          std::function<void()> then) {
    // Without a Redis connection the read fails at once and the request goes out as it is.
    const auto collector = RealtimeStatsCollector::threadInstance(ioContext, strand);
    if (!collector) {
        then();
        return;
    }
    // A pointer to the strand is captured instead of this, so the callback needs only the strand
    // to be alive when it fires. dispatch runs then at once when already on the strand and queues
    // it otherwise.
    auto* strandPtr = &strand;
    auto resume = [strandPtr, then] { boost::asio::dispatch(*strandPtr, then); };
    // The same callback is passed for success and for failure, so a failed read delays the request
    // but does not stop it.
    collector->readListenerStats(mount, clientAddress, userAgent, std::move(form), resume, resume);
}
