#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>

#include "ServerConfig.h"
#include "http/HTTPResponder.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "client/BeastHTTPFactory.h"
#include "listener/MetadataSubscriberLobby.h"
#include "routing/Exchange.h"
#include "routing/RequestClassifier.h"
#include "routing/RouteServices.h"
#include "stream/HTTPSourceSession.h"
#include "support/SourceFixtures.h"

namespace tavl::test {

// An exchange without a connection: answers are recorded, credential decisions follow the verdict the
// test sets, and continuations run at once.
class FakeExchange : public Exchange, public std::enable_shared_from_this<FakeExchange> {
public:
    struct Answer {
        int status = 0;
        std::string reason;
        std::string body;
        std::string contentTypeLine;
        std::vector<std::string> extraHeaders;
    };

    static std::shared_ptr<FakeExchange> forPath(const std::string& path, const std::string& method = "GET") {
        auto exchange = std::make_shared<FakeExchange>(boost::asio::io_context::strand(contextForStrand()));
        exchange->request.method = method;
        exchange->request.headRequest = method == "HEAD";
        exchange->request.path = path;
        return exchange;
    }

    explicit FakeExchange(boost::asio::io_context::strand strandIn) : strand(strandIn) {}

    // The only answer; fails the test's expectations by throwing when there is none or more.
    const Answer& answer() const {
        if (answers.size() != 1) {
            throw std::logic_error("expected one answer, got " + std::to_string(answers.size()));
        }
        return answers.front();
    }

    Request& currentRequest() override { return request; }
    // Records the reply as sent, its page unrendered (an empty body).
    void reply(Reply sent) override {
        if (sent.sharedBody) {
            sharedBodies.push_back(sent.sharedBody);
        }
        answers.push_back({sent.status, sent.reason, sent.text(), sent.contentTypeLine, sent.headerLines()});
        if (sent.endsConnection) {
            request.keepAlive = false;
        }
    }
    std::shared_ptr<Exchange> share() override { return shared_from_this(); }
    std::function<void()> guard(std::function<void()> body) override { return body; }

    // Admits, or refuses in the question's form as the configuration would, by credentialsAccepted.
    void decide(const AuthQuestion& question, std::function<void(AuthDecision)> done) override {
        ++credentialChecks;
        if (question.kind == AuthQuestion::Kind::Health) {
            checkedPassword = question.stored;
        } else {
            authenticatedMount = question.mount;
        }
        if (question.kind == AuthQuestion::Kind::MetadataSender) {
            authenticatedModes.push_back(question.mode);
        }
        done(credentialsAccepted ? AuthDecision::admit() : refusalFor(question.refusal, {}));
    }

    void readBody(uint64_t length, std::function<void(const std::shared_ptr<ReservedBody>&)> onBody) override {
        bodyRequested = length;
        bodyReader = std::move(onBody);
    }
    std::shared_ptr<AnswerStream> stream() override { return std::make_shared<Stream>(*this); }
    // Hands over the connection the test gave; without one the exchange has none.
    HandedOverConnection takeConnection() override {
        if (!connection) {
            throw std::logic_error("a fake exchange has no connection");
        }
        HandedOverConnection taken{std::move(*connection), request, address, {}};
        connection.reset();
        ++handOvers;
        return taken;
    }
    boost::asio::io_context::strand& executor() override { return strand; }
    // A secure exchange is a TLS connection.
    ConnectionFacts connectionFacts() const override { return {address, secure, secure}; }
    // No peer end; the local end on loopback at port.
    ConnectionEndpoints endpoints() override {
        return {std::nullopt, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port)};
    }
    bool isClosed() const override { return closed; }

    // Static files, origin-cache answers, metadata updates, source admission.
    void answerFailure(const std::function<void()>& send) override {
        if (!answers.empty() || closed) {
            closed = true;
            return;
        }
        send();
    }
    void sendFile(const FileTransfer& transfer) override {
        if (transfer.descriptor >= 0) {
            ::close(transfer.descriptor);
        }
        sentFile = transfer;
    }
    std::optional<TLSPath> tlsPath() override { return std::nullopt; }
    void restoreConnection(HandedOverConnection restored) override {
        connection.emplace(std::move(restored.socket));
        ++restores;
    }

    Request request;
    std::vector<Answer> answers;
    // The shared bodies of the replies, as given.
    std::vector<std::shared_ptr<const std::string>> sharedBodies;
    bool credentialsAccepted = true;
    int credentialChecks = 0;
    std::string checkedPassword;
    std::string authenticatedMount;
    uint64_t bodyRequested = 0;
    // The continuation of the last readBody, for the test to give it a body.
    std::function<void(const std::shared_ptr<ReservedBody>&)> bodyReader;
    std::optional<tls_socket_t> connection;
    int handOvers = 0;
    int restores = 0;
    bool closed = false;
    std::vector<std::string> authenticatedModes;
    std::optional<FileTransfer> sentFile;
    std::string address = "127.0.0.1";
    uint16_t port = 8000;
    bool secure = false;

private:
  // A head is recorded as an answer; steps run at once; no file part can be sent.
  class Stream : public AnswerStream {
    public:
      explicit Stream(FakeExchange& exchangeIn) : exchange(exchangeIn.shared_from_this()) {}
      void sendHead(const Reply& head, std::function<void()>) override {
          exchange->answers.push_back(
              {head.status, head.reason, {}, head.contentTypeLine, head.headerLines()});
      }
      void queueStep(std::function<void()> step) override { step(); }
      void stepDone() override {}
      bool sendFilePart(int, uint64_t, std::size_t, std::string&, std::function<void(std::size_t)>,
                        std::function<void()>) override {
          return false;
      }
      void limitSendBuffer(int) override {}
      void armDeadline(std::chrono::steady_clock::time_point,
                       std::function<void(const boost::system::error_code&)>) override {}
      void finish() override {}
      void abandon() override { exchange->closed = true; }

    private:
      std::shared_ptr<FakeExchange> exchange;
  };

    static boost::asio::io_context& contextForStrand() {
        static boost::asio::io_context context;
        return context;
    }

    boost::asio::io_context::strand strand;
};

// Route services over registries of the test's own, the process's configuration, and readings and
// listen-socket facts that the test sets.
class FakeRouteServices : public RouteServices {
public:
    const ServerConfig& config() override { return *getConfig(); }
    SourceSessionMap& sources() override { return sourceMap; }
    ListenerRegistry& listeners() override { return registry; }
    AnsweringServer answeringServer() override { return answering; }
    HealthReadings healthReadings() override { return readings; }
    uint64_t nextListenerId() override { return ++lastListenerId; }
    MetadataSubscriberLobby& subscriberLobby() override { return lobby; }
    // Outgoing requests: origin fetches and playlist look-ups are recorded with their callbacks, for the
    // test to answer; one-shot clients run on a context nobody runs, so their requests never complete;
    // ad breaks are recorded.
    void fetchFromOrigin(boost::asio::io_context::strand&, const std::string& url,
                         const std::shared_ptr<CachingProxy::Headers>& headers, OriginCallbacks callbacks) override {
        originFetches.push_back({url, headers ? *headers : CachingProxy::Headers{}, std::move(callbacks)});
    }
    std::shared_ptr<BeastHTTPFactory> oneShotClient(boost::asio::io_context::strand& on) override {
        ++oneShotClients;
        return std::make_shared<BeastHTTPFactory>(context, on, nullptr);
    }
    void findActivePlaylist(const std::shared_ptr<HTTPRelaySession>&, std::function<void(const std::string&)> onURL,
                            std::function<void(int status)> onFail) override {
        playlistLookups.push_back({std::move(onURL), std::move(onFail)});
    }
    void startAdBreak(const AdsDocument&, const std::string& mount, const std::shared_ptr<HTTPSourceSession>&) override {
        adBreaksStarted.push_back(mount);
    }
    // Source admission.
    // A source session of the idle server over the handed-over connection.
    std::shared_ptr<HTTPSourceSession> makeSourceSession(HandedOverConnection&& connection) override {
        return std::make_shared<HTTPSourceSession>(std::move(connection.socket), &idleServer(),
                                                   std::move(connection.request), std::move(connection.clientAddress));
    }
    void reclaimFallbackListeners(const std::string& mount, const std::shared_ptr<HTTPSourceSession>&) override {
        reclaimed.push_back(mount);
    }
    // Sessions are not made: the calls are recorded, and a relay or file source never starts.
    bool startRelay(const std::string&, const std::string& mount, const std::string&, std::function<void()>,
                    std::function<void()>) override {
        relaysAsked.push_back(mount);
        return relayStarts;
    }
    bool startFileSource(const std::string& mount, std::function<void()>, std::function<void()>) override {
        fileSourcesAsked.push_back(mount);
        return false;
    }
    void startListener(HandedOverConnection, std::shared_ptr<HTTPSourceSession>, unsigned long, bool,
                       StartMode) override {}
    std::shared_ptr<HLSListenerSession> makeHLSListener(std::shared_ptr<HTTPSourceSession>, const Request&,
                                                        const std::string&) override {
        return nullptr;
    }
    // The subscriber the test's maker makes (none without one).
    std::shared_ptr<HTTPSSEMetadataSession> makeMetadataSubscriber(HandedOverConnection connection,
                                                                   std::shared_ptr<HTTPSourceSession> source) override {
        return subscriberMaker ? subscriberMaker(std::move(connection), std::move(source)) : nullptr;
    }

    SourceSessionMap sourceMap;
    ListenerRegistry registry;
    AnsweringServer answering{false, 8000, std::chrono::system_clock::time_point{}};
    HealthReadings readings;
    std::vector<std::string> relaysAsked;
    // Whether a relay asked for registers (else another source got there first).
    bool relayStarts = true;
    std::vector<std::string> fileSourcesAsked;
    uint64_t lastListenerId = 0;
    MetadataSubscriberLobby lobby;
    struct OriginFetchAsked {
        std::string url;
        CachingProxy::Headers headers;
        OriginCallbacks callbacks;
    };
    std::vector<OriginFetchAsked> originFetches;
    int oneShotClients = 0;
    struct PlaylistLookup {
        std::function<void(const std::string&)> onURL;
        std::function<void(int status)> onFail;
    };
    std::vector<PlaylistLookup> playlistLookups;
    std::vector<std::string> adBreaksStarted;
    std::vector<std::string> reclaimed;
    std::function<std::shared_ptr<HTTPSSEMetadataSession>(HandedOverConnection, std::shared_ptr<HTTPSourceSession>)>
        subscriberMaker;

private:
    boost::asio::io_context context;
    boost::asio::io_context::strand strand{context};
};

} // namespace tavl::test
