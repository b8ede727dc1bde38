// Credential decisions against the configuration and the authentication webhooks, and the refusals they
// give.

#include "routing/Authenticator.h"

#include "ConfigValues.h"
#include "HttpHelpers.h"
#include "MountConfig.h"
#include "ServerConfig.h"
#include "TextSanitize.h"
#include "http/ContentTypes.h"
#include "logger.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>

namespace {

using Form = AuthServices::Form;
using Headers = std::map<std::string, std::string>;

// Decides whether a request may proceed and builds the refusal when it may not. decide() packs the
// facts, the question and the callback into one shared Pending and hands it to the function for
// the question's kind. That function answers at once or passes the Pending on to a password check
// or a webhook post, whose callback keeps it alive until the answer comes. The outcomes meet in
// Pending::finish(), the one place that calls the callback, so a step that has answered must
// return straight away. What a webhook said is stored in the Pending before the refusal is built,
// because refusalFor() takes its status, redirect or challenge from there.
const char* const controlHeaders[] = {"icecast-auth-timelimit",
                                      "icecast-auth-redirect",
                                      "icecast-resp-status",
                                      "icecast-resp-reason",
                                      "icecast-www-authenticate",
                                      "preroll",
                                      "postroll"};

// The configured auth header line, split into a lower-cased name and a trimmed value.
std::pair<std::string, std::string> splitHeaderLine(const std::string& line) {
    // Only the first colon separates, so a value may hold colons itself: "X-Time: 10:30" gives
    // "x-time" and "10:30". A line without a colon becomes a name with an empty value.
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
        return {boost::algorithm::to_lower_copy(boost::algorithm::trim_copy(line)), std::string()};
    }
    return {boost::algorithm::to_lower_copy(boost::algorithm::trim_copy(line.substr(0, colon))),
            boost::algorithm::trim_copy(line.substr(colon + 1))};
}

// Whether one of the answer's header lines is the expected line (name in any case, value exact).
bool headLinesContain(const std::string& head, const std::string& expected) {
    const auto [name, value] = splitHeaderLine(expected);
    // The search starts at the first line break, so the status line is never compared. For
    // "HTTP/1.1 200 OK", then "Icecast-Auth-User: 1", the first line tested is the second one,
    // which splits into "icecast-auth-user" and "1". Trimming in splitHeaderLine() also removes
    // the carriage return at the end of each line.
    std::size_t begin = head.find('\n');
    while (begin != std::string::npos && begin < head.size()) {
        ++begin;
        // After a final line break, begin equals the size of head; substr() allows that position
        // and gives an empty line, which the test on lineName discards.
        std::size_t end = head.find('\n', begin);
        const std::string line =
            head.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        const auto [lineName, lineValue] = splitHeaderLine(line);
        if (!lineName.empty() && lineName == name && lineValue == value) {
            return true;
        }
        begin = end;
    }
    return false;
}

// Copies the request headers that the mount names into both the webhook's form and its request
// headers, under the same prefixed name. With the prefix "x-", a header "origin" is sent as
// "x-origin" in both places; a header the request lacks is left out rather than sent empty.
void addForwardedHeaders(const MountConfig& mountConfig, const HeaderFields& requestHeaders, Form& form,
                         Form& headers) {
    for (const std::string& name : mountConfig.forwardedHeaders) {
        const auto it = requestHeaders.find(name);
        if (it == requestHeaders.end()) {
            continue;
        }
        const std::string fieldName = mountConfig.headerPrefix + name;
        form[fieldName] = it->second;
        headers[fieldName] = it->second;
    }
}

std::string headerValue(const HeaderFields& headers, const char* name) {
    const auto it = headers.find(name);
    return it != headers.end() ? it->second : std::string();
}

// A refusal with its own body and content type, marked as a Plain reply. The page builders below
// leave reply at its default instead, so the choice of builder also settles which kind of reply
// goes out.
AuthDecision plainRefusal(int status, const std::string& reason, const std::string& body,
                          const std::string& contentTypeLine, std::vector<std::string> headers) {
    AuthDecision decision;
    decision.status = status;
    decision.reason = reason;
    decision.reply = AuthDecision::Reply::Plain;
    decision.body = body;
    decision.contentTypeLine = contentTypeLine;
    decision.headers = std::move(headers);
    return decision;
}

AuthDecision unauthorizedPage(std::vector<std::string> headers) {
    AuthDecision decision;
    decision.status = 401;
    decision.reason = "Unauthorized";
    decision.contentTypeLine = CONTENT_TYPE_HTML;
    decision.headers = std::move(headers);
    return decision;
}

AuthDecision notFoundPage() {
    AuthDecision decision;
    decision.status = 404;
    decision.reason = "Not Found";
    decision.contentTypeLine = CONTENT_TYPE_HTML;
    return decision;
}

// One decision on its way: the question, the facts, what was learnt so far and where it goes.
struct Pending {
    std::shared_ptr<AuthServices> services;
    AuthFacts facts;
    AuthQuestion question;
    std::function<void(AuthDecision)> done;
    std::optional<std::string> user;
    Headers answerHeaders;

    // The user and the webhook's control headers are attached to refusals as well as admissions.
    // It must run once per decision, since each call invokes done.
    void finish(AuthDecision decision) {
        decision.user = user;
        decision.answerHeaders = answerHeaders;
        done(std::move(decision));
    }

    void admit() { finish(AuthDecision::admit()); }

    void refuse() {
        Headers merged = answerHeaders;
        merged.insert(facts.headers.begin(), facts.headers.end());
        finish(refusalFor(question.refusal, merged));
    }

    // Counts a refused credential check of this client address.
    void noteFailedLogin() {
        if (services->loginLimiter().recordFailure(facts.clientAddress, LoginLimiter::Clock::now())) {
            LOG(spdlog::level::warn,
                "{} failed logins from {} within {} s; its logins are refused until then", loginFailureLimit,
                facts.clientAddress, loginFailureWindow.count());
        }
    }

    // A client address locked out after too many failed logins is refused before any check.
    bool refusedForLockOut() {
        const int64_t seconds =
            services->loginLimiter().lockedFor(facts.clientAddress, LoginLimiter::Clock::now());
        if (seconds == 0) {
            return false;
        }
        finish(plainRefusal(429, "Too Many Requests", "Too many failed logins from this address",
                            CONTENT_TYPE_TEXT, {"Retry-After: " + std::to_string(seconds)}));
        return true;
    }

    // The password check's verdict; a full derivation queue answers 503 at once.
    void afterVerdict(PasswordVerdict verdict) {
        if (verdict == PasswordVerdict::Busy) {
            LOG(spdlog::level::warn, "{}: Too many password checks pending, login from {} answered 503",
                facts.requestMount, facts.clientAddress);
            finish(plainRefusal(503, "Service Unavailable", std::string(), CONTENT_TYPE_NONE,
                                {"Retry-After: 1"}));
            return;
        }
        if (verdict == PasswordVerdict::Refused) {
            noteFailedLogin();
            refuse();
            return;
        }
        admit();
    }

    // The request's well-formed credentials, noted as its user; false when they are absent or malformed.
    bool readCredentials(std::string& password) {
        const BasicCredentials credentials = readBasicCredentials(facts.headers);
        if (credentials.state != BasicCredentials::State::Read) {
            return false;
        }
        user = credentials.user;
        password = credentials.password;
        return true;
    }
};

using Held = std::shared_ptr<Pending>;

// Hands the comparison to the services and ends the decision in afterVerdict(). The lambda's copy
// of pending keeps the decision alive until the verdict arrives.
void verifyThen(const Held& pending, const std::string& password, const std::string& stored) {
    pending->services->verifyPassword(password, stored, pending->facts.clientAddress,
                                      [pending](PasswordVerdict verdict) { pending->afterVerdict(verdict); });
}

void postToWebhook(const Held& pending, const std::string& url, const std::string& expected,
                   const std::shared_ptr<Form>& form, const std::shared_ptr<Form>& headers) {
    pending->services->postForm(url, form, headers, [pending, expected](std::optional<std::string> head) {
        // Without an answer head from the webhook the request is refused, so an unreachable
        // webhook does not open the mount.
        if (!head) {
            pending->refuse();
            return;
        }
        WebhookAnswer answer = readWebhookAnswer(expected, *head);
        // Stored ahead of the verdict because refuse() reads answerHeaders to shape the reply and
        // finish() passes them on.
        pending->answerHeaders = std::move(answer.controlHeaders);
        if (answer.admitted) {
            pending->admit();
        } else {
            pending->refuse();
        }
    });
}

// Asks the mount's stream webhook about a source or a metadata sender. The form needs both ends of
// the connection, so the request is refused when either cannot be had, including when no
// connectionEnds function was given.
void askSourceWebhook(const Held& pending, const MountConfig& mountConfig, const std::string& password) {
    const AuthFacts& facts = pending->facts;
    const ConnectionEnds ends = facts.connectionEnds ? facts.connectionEnds() : ConnectionEnds{};
    if (!ends.local || !ends.peer) {
        pending->refuse();
        return;
    }
    auto form = std::make_shared<Form>();
    (*form)["action"] = "stream_auth";
    (*form)["mount"] = pending->question.mount;
    (*form)["server"] = ends.local->address().to_string();
    (*form)["port"] = std::to_string(ends.local->port());
    (*form)["ip"] = ends.peer->address().to_string();
    (*form)["user"] = pending->user.value_or(std::string());
    (*form)["pass"] = password;
    (*form)["admin"] = "0";
    (*form)["http_status"] = boost::algorithm::trim_copy(facts.requestLine);
    // These stream details are sent only if the request carried them, so the webhook can tell an
    // absent field from an empty one.
    for (const char* name : {"content-type", "ice-bitrate", "ice-samplerate", "ice-channels", "ice-kick"}) {
        if (const auto it = facts.headers.find(name); it != facts.headers.end()) {
            (*form)[name] = it->second;
        }
    }
    // emplace() keeps a field that is already there, so an extra field cannot replace the mount,
    // user or password set above.
    for (const auto& [name, value] : pending->question.extraFields) {
        form->emplace(name, value);
    }
    auto headers = std::make_shared<Form>();
    addForwardedHeaders(mountConfig, facts.headers, *form, *headers);
    postToWebhook(pending, mountConfig.streamAuthUrl, mountConfig.streamAuthHeader, form, headers);
}

// Unlike the source's form, this one takes the client's address from the facts, so only the local
// end of the connection is required. The query string is joined to the mount: "/live" with
// "token=a" is sent as "/live?token=a".
void askListenerWebhook(const Held& pending, const MountConfig& mountConfig, const std::string& password) {
    const AuthFacts& facts = pending->facts;
    const std::string& mountName = pending->question.mount;
    const ConnectionEnds ends = facts.connectionEnds ? facts.connectionEnds() : ConnectionEnds{};
    if (!ends.local) {
        pending->refuse();
        return;
    }
    auto form = std::make_shared<Form>();
    (*form)["action"] = "listener_add";
    (*form)["mount"] = facts.queryString.empty() ? mountName : mountName + "?" + facts.queryString;
    (*form)["server"] = ends.local->address().to_string();
    (*form)["port"] = std::to_string(ends.local->port());
    (*form)["ip"] = facts.clientAddress;
    (*form)["user"] = pending->user.value_or(std::string());
    (*form)["pass"] = password;
    (*form)["protocol"] = pending->question.protocol;
    (*form)["client"] = std::to_string(facts.listenerId);
    (*form)["agent"] = headerValue(facts.headers, "user-agent");
    (*form)["referer"] = headerValue(facts.headers, "referer");
    auto headers = std::make_shared<Form>();
    addForwardedHeaders(mountConfig, facts.headers, *form, *headers);
    (*form)["listener-count"] = std::to_string(pending->services->listenerCount(mountName));

    // Copied because the post may run after this function has returned, when the reference to the
    // mount's configuration need no longer be valid.
    const std::string url = mountConfig.listenerAddUrl;
    const std::string expected = mountConfig.listenerAuthHeader;
    // The post is passed as a continuation and runs when addListenerStats() calls it. It sends the
    // same form object that is handed over here, so fields added to it before that call go out
    // too.
    pending->services->addListenerStats(
        mountName, facts.clientAddress, (*form)["agent"], form,
        [pending, url, expected, form, headers] { postToWebhook(pending, url, expected, form, headers); });
}

// The administrator first, then the mount's own credentials; hashed passwords are derived off the loop.
void decideSource(const Held& pending) {
    if (pending->refusedForLockOut()) {
        return;
    }
    std::string password;
    if (!pending->readCredentials(password)) {
        pending->refuse();
        return;
    }
    const ServerConfig& config = pending->services->config();
    const auto mountConfig = config.findMountConfig(pending->question.mount);
    if (!mountConfig) {
        pending->finish(notFoundPage());
        return;
    }
    if (!mountConfig->streamAuthUrl.empty()) {
        askSourceWebhook(pending, *mountConfig, password);
        return;
    }
    const std::string& user = *pending->user;
    // Captures copies, as it may run from the administrator check's callback after this function
    // has returned; the shared mountConfig also outlives a configuration change in between.
    auto checkMount = [pending, mountConfig, user, password] {
        // An empty configured password matches nobody: it is refused before any comparison, so an
        // empty password from the client cannot pass.
        if (user != mountConfig->username || mountConfig->password.empty()) {
            pending->noteFailedLogin();
            pending->refuse();
            return;
        }
        verifyThen(pending, password, mountConfig->password);
    };
    const std::string adminPassword = config.adminPassword;
    if (user == "admin" && !adminPassword.empty()) {
        pending->services->verifyPassword(password, adminPassword, pending->facts.clientAddress,
                                          [pending, checkMount](PasswordVerdict verdict) {
                                              // A wrong administrator password is not yet a
                                              // failure, because the mount's own user may also be
                                              // called "admin". Only checkMount() records one, so
                                              // a single request counts once at most. Admitted and
                                              // Busy verdicts end the decision here.
                                              if (verdict == PasswordVerdict::Refused) {
                                                  checkMount();
                                                  return;
                                              }
                                              pending->afterVerdict(verdict);
                                          });
        return;
    }
    checkMount();
}

void decideAdmin(const Held& pending) {
    if (pending->refusedForLockOut()) {
        return;
    }
    std::string password;
    if (!pending->readCredentials(password)) {
        pending->refuse();
        return;
    }
    const std::string adminPassword = pending->services->config().adminPassword;
    // A wrong name or an unset administrator password is refused and counted without spending a
    // password derivation on it.
    if (*pending->user != "admin" || adminPassword.empty()) {
        pending->noteFailedLogin();
        pending->refuse();
        return;
    }
    verifyThen(pending, password, adminPassword);
}

// Any user name passes with the right password.
void decideHealth(const Held& pending) {
    if (pending->refusedForLockOut()) {
        return;
    }
    std::string password;
    if (!pending->readCredentials(password)) {
        pending->refuse();
        return;
    }
    verifyThen(pending, password, pending->question.stored);
}

// Only the mount's own credentials (or its webhook) may update its metadata.
void decideMetadataSender(const Held& pending) {
    if (pending->refusedForLockOut()) {
        return;
    }
    std::string password;
    if (!pending->readCredentials(password)) {
        pending->refuse();
        return;
    }
    const std::string& mode = pending->question.mode;
    // Tested before the mount is looked up, so an unsupported mode gets the ordinary refusal even
    // for a mount that does not exist. No failed login is counted, as no password was judged.
    if (mode != "updinfo" && mode != "updinfo_auth") {
        pending->refuse();
        return;
    }
    const auto mountConfig = pending->services->config().findMountConfig(pending->question.mount);
    if (!mountConfig) {
        pending->finish(notFoundPage());
        return;
    }
    if (!mountConfig->streamAuthUrl.empty()) {
        askSourceWebhook(pending, *mountConfig, password);
        return;
    }
    // There is no administrator step as in decideSource(): the name must equal the mount's own
    // user name, and an empty mount password closes this path.
    if (*pending->user != mountConfig->username || mountConfig->password.empty()) {
        pending->noteFailedLogin();
        pending->refuse();
        return;
    }
    verifyThen(pending, password, mountConfig->password);
}

// Listeners need the webhook's word only where the mount names one; an authentication this server cannot
// check closes the mount rather than leaving it open.
void decideListener(const Held& pending) {
    const auto mountConfig = pending->services->config().findMountConfig(pending->question.mount);
    if (!mountConfig) {
        pending->finish(notFoundPage());
        return;
    }
    // Comes before the webhook test, so such a mount is closed even if it also names a listener
    // webhook, and is never taken for one that needs no authentication.
    if (!mountConfig->unhonouredAuthType.empty()) {
        pending->refuse();
        return;
    }
    if (mountConfig->listenerAddUrl.empty()) {
        pending->admit();
        return;
    }
    std::string password;
    // The result is ignored on purpose: a listener without credentials is still put to the
    // webhook, with user and password empty.
    pending->readCredentials(password);
    askListenerWebhook(pending, *mountConfig, password);
}

} // namespace

AuthQuestion AuthQuestion::source(const std::string& mount, RefusalForm refusal) {
    AuthQuestion question;
    question.kind = Kind::Source;
    question.mount = mount;
    question.refusal = refusal;
    return question;
}

// Relies on the default member values for its kind and refusal form, so a change to those defaults
// changes this question.
AuthQuestion AuthQuestion::admin() {
    return AuthQuestion();
}

AuthQuestion AuthQuestion::health(const std::string& stored) {
    AuthQuestion question;
    question.kind = Kind::Health;
    question.stored = stored;
    question.refusal = RefusalForm::HealthChallenge;
    return question;
}

AuthQuestion AuthQuestion::metadataSender(const std::string& mount, const std::string& mode,
                                          const std::map<std::string, std::string>& extraFields,
                                          RefusalForm refusal) {
    AuthQuestion question;
    question.kind = Kind::MetadataSender;
    question.mount = mount;
    question.mode = mode;
    question.extraFields = extraFields;
    question.refusal = refusal;
    return question;
}

// The protocol is compared exactly, so any value other than "hls" gets the form that may send a
// challenge. It is also passed to the webhook as the "protocol" field.
AuthQuestion AuthQuestion::listener(const std::string& mount, const std::string& protocol) {
    AuthQuestion question;
    question.kind = Kind::Listener;
    question.mount = mount;
    question.protocol = protocol;
    // An HLS player cannot answer a challenge of the playlist's request.
    question.refusal =
        protocol == "hls" ? RefusalForm::WebhookRedirect : RefusalForm::WebhookRedirectOrChallenge;
    return question;
}

AuthDecision AuthDecision::admit() {
    AuthDecision decision;
    decision.admitted = true;
    return decision;
}

Authenticator::Authenticator(std::shared_ptr<AuthServices> servicesIn) : services(std::move(servicesIn)) {}

// Facts and question are kept in the Pending, so the caller need not hold on to them. The callback
// may run before this returns, as on a lock-out or missing credentials, or later from a password
// check or webhook.
void Authenticator::decide(AuthFacts facts, const AuthQuestion& question,
                           std::function<void(AuthDecision)> done) {
    auto pending = std::make_shared<Pending>();
    pending->services = services;
    pending->facts = std::move(facts);
    pending->question = question;
    pending->done = std::move(done);
    switch (question.kind) {
    case AuthQuestion::Kind::Source:
        decideSource(pending);
        return;
    case AuthQuestion::Kind::Admin:
        decideAdmin(pending);
        return;
    case AuthQuestion::Kind::Health:
        decideHealth(pending);
        return;
    case AuthQuestion::Kind::MetadataSender:
        decideMetadataSender(pending);
        return;
    case AuthQuestion::Kind::Listener:
        decideListener(pending);
        return;
    }
}

WebhookAnswer readWebhookAnswer(const std::string& expected, const std::string& head) {
    // A mount that configures no expected line falls back to the usual Icecast one. A configured
    // line replaces it altogether, so the default line then no longer admits.
    const std::string needle = expected.empty() ? std::string("icecast-auth-user: 1") : expected;
    std::map<std::string, std::string> fields;
    parseHeaderBlock(head, fields);
    WebhookAnswer answer;
    // Only the listed fields are carried over, and they are collected whether or not the answer
    // admits; they play no part in the verdict itself.
    for (const char* name : controlHeaders) {
        if (const auto it = fields.find(name); it != fields.end()) {
            // These go into the refusal's status line and head (reason, Location, challenge).
            answer.controlHeaders[name] = cleanOutsideText(it->second);
        }
    }
    // Only a header line of the answer admits; text in the body does not.
    answer.admitted = headLinesContain(head, needle);
    return answer;
}

// Turns a refusal form into a reply. The header map is consulted only by the webhook forms; the
// other three give fixed replies. The pointers returned by find() point into that map and are
// valid only while it is.
AuthDecision refusalFor(RefusalForm form, const std::map<std::string, std::string>& headers) {
    const auto find = [&headers](const char* name) -> const std::string* {
        const auto it = headers.find(name);
        return it != headers.end() ? &it->second : nullptr;
    };
    switch (form) {
    case RefusalForm::Unauthorized:
        return unauthorizedPage({});
    case RefusalForm::AdminChallenge:
        return unauthorizedPage({kAdminChallengeHeader});
    case RefusalForm::HealthChallenge:
        return plainRefusal(401, "Unauthorized", std::string(), "Content-Type: text/html; charset=UTF-8\r\n",
                            {"WWW-Authenticate: Basic realm=\"TAVL Health\" domain=/health"});
    case RefusalForm::WebhookStatus: {
        int status = 401;
        std::string reason = "Unauthorized";
        bool chosen = false;
        if (const std::string* value = find("icecast-resp-status")) {
            // A value that does not parse leaves the 401 in place and does not count as a choice.
            if (const auto number = tavl::config::strictInt(*value)) {
                status = *number;
                chosen = true;
            }
        }
        // The reason counts on its own: a reason without a status gives 401 with that reason,
        // while a status of 403 without a reason gives 403 "Unauthorized".
        if (const std::string* value = find("icecast-resp-reason")) {
            reason = *value;
            chosen = true;
        }
        // With neither field usable, the reply is the standard 401 page rather than an empty plain
        // one.
        if (!chosen) {
            return unauthorizedPage({});
        }
        // A refusal must not read as an interim or successful answer.
        if (status < 300) {
            status = 401;
        }
        return plainRefusal(status, reason, std::string(), CONTENT_TYPE_NONE, {"ice-caps: kick"});
    }
    case RefusalForm::WebhookRedirect:
    case RefusalForm::WebhookRedirectOrChallenge:
        // A redirect wins over a challenge when the headers hold both. With neither, or with only
        // a challenge under WebhookRedirect, the reply falls through to the 401 page without a
        // challenge.
        if (const std::string* location = find("icecast-auth-redirect")) {
            return plainRefusal(302, "Found", std::string(), CONTENT_TYPE_NONE, {"Location: " + *location});
        }
        if (form == RefusalForm::WebhookRedirectOrChallenge) {
            if (const std::string* challenge = find("icecast-www-authenticate")) {
                return unauthorizedPage({"WWW-Authenticate: " + *challenge});
            }
        }
        return unauthorizedPage({});
    }
    // Reached only if form holds a value outside the listed cases, since each case returns; such a
    // value still ends in a refusal.
    return unauthorizedPage({});
}
