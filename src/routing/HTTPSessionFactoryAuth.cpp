// Credential decisions of the request handler: the request's facts go to the Authenticator, what a
// decision carries goes into the request, and a refusal is answered here.

#include "http/HTTPStreamingServer.h"
#include "routing/Authenticator.h"
#include "routing/HTTPSessionFactory.h"
#include "routing/ServerAuthServices.h"

namespace {

// The ends of the connection as its socket reports them now, for the webhooks: none when the local end
// cannot be read, no peer when the client has gone.
ConnectionEnds connectionEndsOf(tls_socket_t& socket) {
    ConnectionEnds ends;
    auto* layer = socket.lowest_layer();
    if (layer == nullptr) {
        return ends;
    }
    boost::system::error_code error;
    const auto local = layer->local_endpoint(error);
    if (error) {
        return ends;
    }
    ends.local = local;
    const auto peer = layer->remote_endpoint(error);
    if (!error) {
        ends.peer = peer;
    }
    return ends;
}

} // namespace

void HTTPSessionFactory::decide(const AuthQuestion& question, std::function<void(AuthDecision)> done) {
    if (!authServices) {
        authServices = std::make_shared<ServerAuthServices>(server->ioContext, *strand, clientTLSContext,
                                                            server->listenerRegistry);
    }
    AuthFacts facts;
    facts.headers = requestHeaders;
    facts.clientAddress = clientAddress;
    facts.requestMount = request.mount;
    facts.requestLine = request.requestLine;
    facts.queryString = request.queryString;
    facts.listenerId = request.listenerId;
    std::weak_ptr<HTTPSessionFactory> weak = shared_from_this();
    facts.connectionEnds = [weak] {
        const auto self = weak.lock();
        return self ? connectionEndsOf(self->socket) : ConnectionEnds{};
    };
    auto self = shared_from_this();
    Authenticator(authServices)
        .decide(std::move(facts), question, [self, done = std::move(done)](AuthDecision decision) {
            // The sessions read the user name and the webhook's control headers from the request.
            if (decision.user) {
                self->requestHeaders["username"] = *decision.user;
            }
            for (const auto& [name, value] : decision.answerHeaders) {
                self->requestHeaders[name] = value;
            }
            done(std::move(decision));
        });
}
