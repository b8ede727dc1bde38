#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context_strand.hpp>
#include <boost/filesystem/path.hpp>

#include "client/tls_socket.h"
#include "http/Request.h"
#include "routing/Authenticator.h"

class ReservedBody;

// A connection handed from the request handler to a long-lived session, with the request it carried.
struct HandedOverConnection {
    tls_socket_t socket;
    Request request;
    std::string clientAddress;
};

// What a route sees of one request and its connection: the request, the ways to answer it, its body,
// the credential decisions and their refusals, and the facts of the connection. The
// request handler of a connection implements it; tests fake it. Used only on the connection's strand.
class Exchange {
public:
    virtual ~Exchange() = default;

    // The request being answered, and the few changes routes make to it.
    virtual const Request& currentRequest() const = 0;
    virtual void setKeepAlive(bool keepAlive) = 0;
    // Adds the query string's parameters to the request's queryParams.
    virtual void parseQueryString() = 0;
    // Replaces the request's query parameters by those of a form body, which is consumed.
    virtual void takeFormFields(std::string& body) = 0;

    // Keeps the exchange alive in a continuation that runs later.
    virtual std::shared_ptr<Exchange> share() = 0;
    // A continuation that may run from a completion: an exception that leaves it closes the connection.
    virtual std::function<void()> guard(std::function<void()> body) = 0;

    // A complete answer with a string body; cacheSeconds > 0 allows caching that long, 0 forbids it.
    virtual void respond(int status, const std::string& reason, const std::string& body,
                         const std::string& contentTypeLine, int cacheSeconds,
                         const std::vector<std::string>& extraHeaders) = 0;
    // The same, for a caller that returns right after: a plain socket that takes it whole has finished
    // the request before this returns.
    virtual void respondNow(int status, const std::string& reason, const std::string& body,
                            const std::string& contentTypeLine, int cacheSeconds) = 0;

    // Error pages rendered from the templates beside the web root.
    virtual void sendErrorPage(int status, const std::string& reason, const std::string& templateName,
                               const std::string& contentTypeLine, const std::vector<std::string>& extraHeaders) = 0;
    virtual void sendBadRequest() = 0;
    virtual void sendNotFound() = 0;
    virtual void sendUnauthorized(const std::vector<std::string>& extraHeaders) = 0;
    virtual void sendServiceUnavailable() = 0;
    virtual void sendInternalServerError() = 0;
    // The 401 of the admin documents and the manage API, with the challenge browsers answer.
    virtual void sendAdminChallenge() = 0;

    // Decides the question with the facts of this request (Authenticator.h); done gets the decision, at
    // once or later on the strand, after the request has taken over what it carries (the user name, the
    // webhook's control headers). Call sites read: if admitted go on, else refuse(decision).
    virtual void decide(const AuthQuestion& question, std::function<void(AuthDecision)> done) = 0;
    // Sends a refusal decision's reply.
    virtual void refuse(const AuthDecision& decision) = 0;

    // Reads a body of exactly length bytes under the request deadline and the process's body budget.
    virtual void readBody(uint64_t length, std::function<void(const std::shared_ptr<ReservedBody>&)> onBody) = 0;
    // Reads a form body (urlencoded or multipart) into its fields.
    virtual void readForm(std::function<void(const std::shared_ptr<std::map<std::string, std::string>>&)> onFields) = 0;

    // A file of root (the web root when empty), with its range, caching and no-progress deadline.
    virtual void sendFile(std::string path, boost::filesystem::path root, std::vector<std::string> extraHeaders,
                          int cacheSeconds) = 0;

    // A streamed answer: its head, then steps through the connection's write queue, one at a time in
    // order; each step starts one write and calls writeStepDone when that write completed.
    virtual void sendHead(int status, const std::string& reason, const std::string& contentTypeLine, int cacheSeconds,
                          const std::vector<std::string>& extraHeaders, std::function<void()> then) = 0;
    virtual void queueWriteStep(std::function<void()> step) = 0;
    virtual void writeStepDone() = 0;

    // Hands the connection over: the exchange reads and writes nothing more, and its deadline stops.
    virtual HandedOverConnection takeConnection() = 0;

    // The connection's strand, the client's address, the local port it reached (0 when unknown) and
    // whether the client sees the answer over TLS.
    virtual boost::asio::io_context::strand& executor() = 0;
    virtual const std::string& peerAddress() const = 0;
    virtual uint16_t localPort() = 0;
    virtual bool isSecure() const = 0;
};

// The usual call site of a decision: onAdmitted runs when the question is admitted, else the exchange
// answers the refusal.
inline void decideThen(Exchange& exchange, const AuthQuestion& question, std::function<void()> onAdmitted) {
    auto self = exchange.share();
    exchange.decide(question, [self, onAdmitted = std::move(onAdmitted)](const AuthDecision& decision) {
        if (!decision.admitted) {
            self->refuse(decision);
            return;
        }
        onAdmitted();
    });
}
