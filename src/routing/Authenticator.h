#pragma once

// Decides whether a request may do what it asks: an encoder sending a mount, an administrator reading the
// status documents, a health check, a metadata sender, a listener. The answer is one AuthDecision, from
// the configuration or from the mount's authentication webhook, delivered through one callback (password
// hashes are derived off the loop and webhooks answer later). It needs no connection: it reads the
// request's facts and reaches the configuration, the login limiter, the password check and the webhook
// client through AuthServices.

#include "http/HeaderFields.h"
#include "HttpHelpers.h"
#include "routing/LoginLimiter.h"
#include "routing/PasswordCheck.h"

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ServerConfig;

// The challenge of the admin pages and the manage API. The realm is Icecast's: munin's plugins and
// Python's urllib send the admin credentials only to that realm.
inline constexpr const char* kAdminChallengeHeader = "WWW-Authenticate: Basic realm=\"Icecast2 Server\"";

// How a refusal reads when the credentials (or the webhook) said no. A lock-out, a full derivation
// queue and an unconfigured mount answer the same whatever the form.
enum class RefusalForm {
    // The 401 page.
    Unauthorized,
    // The 401 page with the challenge of the admin documents.
    AdminChallenge,
    // The bare 401 with the challenge of the health documents.
    HealthChallenge,
    // The webhook's status and reason when it named either, else the 401 page (encoders).
    WebhookStatus,
    // The webhook's redirect when it named one, else the 401 page (HLS listeners).
    WebhookRedirect,
    // The webhook's redirect, else the 401 page with the webhook's challenge (listeners).
    WebhookRedirectOrChallenge,
};

// What is asked: the kind of client, the mount, and how a refusal reads.
struct AuthQuestion {
    enum class Kind { Source, Admin, Health, MetadataSender, Listener };

    Kind kind = Kind::Admin;
    std::string mount;
    RefusalForm refusal = RefusalForm::AdminChallenge;
    // Health: the stored password (plain or hash) the request must give.
    std::string stored;
    // Metadata senders: the update mode, and the fields added to the webhook's form.
    std::string mode;
    std::map<std::string, std::string> extraFields;
    // Listeners: "http" or "hls".
    std::string protocol;

    // Source credentials (the administrator's, then the mount's, or the webhook) for the mount.
    static AuthQuestion source(const std::string& mount, RefusalForm refusal);
    // The administrator's credentials.
    static AuthQuestion admin();
    // Any user name with the stored password.
    static AuthQuestion health(const std::string& stored);
    static AuthQuestion metadataSender(const std::string& mount, const std::string& mode,
                                       const std::map<std::string, std::string>& extraFields,
                                       RefusalForm refusal);
    static AuthQuestion listener(const std::string& mount, const std::string& protocol);
};

// The two ends of the client's connection; either is empty when it cannot be read (the client left).
struct ConnectionEnds {
    std::optional<boost::asio::ip::tcp::endpoint> local;
    std::optional<boost::asio::ip::tcp::endpoint> peer;
};

// The facts of the request that a decision reads.
struct AuthFacts {
    // Request headers, names lower-cased.
    HeaderFields headers;
    std::string clientAddress;
    // The request's own mount (SOURCE, PUT, POST), for the log line of a busy refusal.
    std::string requestMount;
    std::string requestLine;
    std::string queryString;
    uint64_t listenerId = 0;
    // Read only when a webhook is asked.
    std::function<ConnectionEnds()> connectionEnds;
};

// The answer. A refusal carries the whole reply; an admission carries what the sessions read from the
// request: the user name, and the webhook's control headers (time limit, pre- and post-roll, ...).
struct AuthDecision {
    // How a refusal is sent: an error page of the templates, or a bare answer with `body`.
    enum class Reply { Page, Plain };

    bool admitted = false;
    int status = 0;
    std::string reason;
    Reply reply = Reply::Page;
    std::string body;
    std::string contentTypeLine;
    // Extra header lines of the refusal (WWW-Authenticate, Retry-After, Location, ice-caps).
    std::vector<std::string> headers;
    // The user name of well-formed Basic credentials, admitted or not.
    std::optional<std::string> user;
    // The control headers of the webhook's answer (lower-cased names, cleaned values), kept whatever the
    // decision; the request takes them over.
    std::map<std::string, std::string> answerHeaders;

    static AuthDecision admit();
};

// The services a decision uses. The server's adapter is ServerAuthServices; tests replace single ones.
class AuthServices {
  public:
    using Form = std::map<std::string, std::string>;

    virtual ~AuthServices() = default;

    virtual const ServerConfig& config() = 0;
    virtual LoginLimiter& loginLimiter() = 0;
    // verifyPasswordOnStrand on the connection's strand.
    virtual void verifyPassword(const std::string& password, const std::string& stored,
                                const std::string& clientKey, std::function<void(PasswordVerdict)> done) = 0;
    // POSTs the form under the outgoing request's deadline; done gets the answer's head, or nothing when
    // the request failed or timed out.
    virtual void postForm(const std::string& url, std::shared_ptr<Form> form, std::shared_ptr<Form> headers,
                          std::function<void(std::optional<std::string> head)> done) = 0;
    virtual std::size_t listenerCount(const std::string& mount) = 0;
    // Adds the listener's realtime statistics to the form when they can be read, then runs then.
    virtual void addListenerStats(const std::string& mount, const std::string& clientAddress,
                                  const std::string& userAgent, std::shared_ptr<Form> form,
                                  std::function<void()> then) = 0;
};

class Authenticator {
  public:
    explicit Authenticator(std::shared_ptr<AuthServices> services);

    // Decides the question for the request; done runs exactly once, at once or later on the strand.
    // Lock-out, a full derivation queue, malformed credentials and a failed webhook are refusals.
    void decide(AuthFacts facts, const AuthQuestion& question, std::function<void(AuthDecision)> done);

  private:
    std::shared_ptr<AuthServices> services;
};

// The webhook's answer: admitted when one of its head's lines is the expected line (name in any case,
// value exact; "icecast-auth-user: 1" when expected is empty), and its control headers.
struct WebhookAnswer {
    bool admitted = false;
    std::map<std::string, std::string> controlHeaders;
};
WebhookAnswer readWebhookAnswer(const std::string& expected, const std::string& head);

// The refusal in the given form, where headers are the request's headers with the webhook's control
// headers over them.
AuthDecision refusalFor(RefusalForm form, const std::map<std::string, std::string>& headers);
