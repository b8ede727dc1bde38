// Credentials, authentication against the configuration, the authentication webhooks and the refusals.

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/beast/http/verb.hpp>

#include "ConfigValues.h"
#include "HttpHelpers.h"
#include "MountConfig.h"
#include "ServerConfig.h"
#include "TextSanitize.h"
#include "ads/RealtimeStatsCollector.h"
#include "client/BeastHTTPFactory.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "StreamingException.h"
#include "logger.h"
#include "routing/HTTPSessionFactory.h"
#include "routing/LoginLimiter.h"
#include "routing/PasswordCheck.h"

namespace {

using Form = std::map<std::string, std::string>;

const char* const controlHeaders[] = {"icecast-auth-timelimit", "icecast-auth-redirect", "icecast-resp-status",
                                      "icecast-resp-reason",    "icecast-www-authenticate", "preroll",
                                      "postroll"};

// The configured auth header line, split into a lower-cased name and a trimmed value.
std::pair<std::string, std::string> splitHeaderLine(const std::string& line) {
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
    std::size_t begin = head.find('\n');
    while (begin != std::string::npos && begin < head.size()) {
        ++begin;
        std::size_t end = head.find('\n', begin);
        const std::string line = head.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        const auto [lineName, lineValue] = splitHeaderLine(line);
        if (!lineName.empty() && lineName == name && lineValue == value) {
            return true;
        }
        begin = end;
    }
    return false;
}

void addForwardedHeaders(const MountConfig& mountConfig, const std::map<std::string, std::string>& requestHeaders,
                         Form& form, Form& headers) {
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

std::string headerValue(const std::map<std::string, std::string>& headers, const char* name) {
    const auto it = headers.find(name);
    return it != headers.end() ? it->second : std::string();
}

} // namespace

bool HTTPSessionFactory::getCredentials(std::string& user, std::string& password, bool sourceRules) {
    const auto it = requestHeaders.find("authorization");
    if (it == requestHeaders.end()) {
        if (sourceRules) {
            throw AuthenticationError("Source failed to provide credentials.");
        }
        return false;
    }
    const auto invalid = [sourceRules]() -> bool {
        if (sourceRules) {
            throw AuthenticationError("Source provided an invalidly formatted Authorization header.");
        }
        return false;
    };
    const std::string& value = it->second;
    // The scheme's name matches in any letter case.
    const std::string lowered = boost::algorithm::to_lower_copy(value);
    const auto scheme = lowered.find("basic ");
    if (scheme == std::string::npos || lowered.find("basic ", scheme + 1) != std::string::npos) {
        return invalid();
    }
    const std::string decoded = base64Decode(boost::algorithm::trim_copy(value.substr(scheme + 6)));
    const auto colon = decoded.find(':');
    if (decoded.empty() || colon == std::string::npos) {
        return invalid();
    }
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    requestHeaders["username"] = user;
    return true;
}

bool HTTPSessionFactory::readCredentials(std::string& user, std::string& password) {
    try {
        return getCredentials(user, password, true);
    } catch (const AuthenticationError&) {
        return false;
    }
}

bool HTTPSessionFactory::readCredentialsOrFail(std::string& user, std::string& password,
                                               const std::function<void()>& onFailure) {
    try {
        getCredentials(user, password, true);
        return true;
    } catch (const AuthenticationError&) {
        if (onFailure) {
            onFailure();
        }
        return false;
    }
}

bool HTTPSessionFactory::checkAdminCredentials() {
    std::string user;
    std::string password;
    if (!readCredentials(user, password)) {
        return false;
    }
    const std::string& adminPassword = getConfig()->adminPassword;
    return user == "admin" && !adminPassword.empty() && verifyPasswordCached(password, adminPassword);
}

bool HTTPSessionFactory::refuseLockedOutLogin() {
    const int64_t seconds = LoginLimiter::instance().lockedFor(clientAddress, LoginLimiter::Clock::now());
    if (seconds == 0) {
        return false;
    }
    sendStringResponse(429, "Too Many Requests", "Too many failed logins from this address", CONTENT_TYPE_TEXT, 0,
                       {"Retry-After: " + std::to_string(seconds)});
    return true;
}

void HTTPSessionFactory::noteFailedLogin() {
    if (LoginLimiter::instance().recordFailure(clientAddress, LoginLimiter::Clock::now())) {
        LOG(spdlog::level::warn, "{} failed logins from {} within {} s; its logins are refused until then",
            loginFailureLimit, clientAddress, loginFailureWindow.count());
    }
}

void HTTPSessionFactory::checkAdminCredentialsThen(std::function<void()> onSuccess, std::function<void()> onFailure) {
    if (refuseLockedOutLogin()) {
        return;
    }
    std::string user;
    std::string password;
    if (!readCredentials(user, password)) {
        onFailure();
        return;
    }
    const std::string adminPassword = getConfig()->adminPassword;
    if (user != "admin" || adminPassword.empty()) {
        noteFailedLogin();
        onFailure();
        return;
    }
    auto self = shared_from_this();
    verifyPasswordOnStrand(*strand, password, adminPassword, clientAddress,
                           [self, onSuccess = std::move(onSuccess), onFailure = std::move(onFailure)](
                               PasswordVerdict verdict) { self->continueAfterPasswordCheck(verdict, onSuccess, onFailure); });
}

void HTTPSessionFactory::checkHealthPasswordThen(const std::string& stored, std::function<void()> onSuccess) {
    if (refuseLockedOutLogin()) {
        return;
    }
    std::string user;
    std::string password;
    if (!getCredentials(user, password, false)) {
        sendHealthAuthChallenge();
        return;
    }
    // Any user name passes with the right password.
    auto self = shared_from_this();
    verifyPasswordOnStrand(*strand, password, stored, clientAddress,
                           [self, onSuccess = std::move(onSuccess)](PasswordVerdict verdict) {
                               self->continueAfterPasswordCheck(verdict, onSuccess,
                                                                [self] { self->sendHealthAuthChallenge(); });
                           });
}

void HTTPSessionFactory::authenticateSource(const std::string& mountName, std::function<void()> onSuccess,
                                            std::function<void()> onFailure) {
    if (refuseLockedOutLogin()) {
        return;
    }
    std::string user;
    std::string password;
    if (!readCredentialsOrFail(user, password, onFailure)) {
        return;
    }
    const auto mountConfig = getConfig()->getMountConfig(mountName);
    if (!mountConfig->streamAuthUrl.empty()) {
        doWebhookSourceAuthentication(mountConfig, mountName, user, password, {}, std::move(onSuccess),
                                      std::move(onFailure));
        return;
    }
    const std::string adminPassword = getConfig()->adminPassword;
    auto self = shared_from_this();
    // The administrator first, then the mount's own credentials; hashed passwords are derived off the loop.
    auto checkMount = [self, mountConfig, user, password, onSuccess, onFailure] {
        if (user != mountConfig->username || mountConfig->password.empty()) {
            self->noteFailedLogin();
            if (onFailure) {
                onFailure();
            }
            return;
        }
        verifyPasswordOnStrand(*self->strand, password, mountConfig->password, self->clientAddress,
                               [self, onSuccess, onFailure](PasswordVerdict verdict) {
                                   self->continueAfterPasswordCheck(verdict, onSuccess, onFailure);
                               });
    };
    if (user == "admin" && !adminPassword.empty()) {
        verifyPasswordOnStrand(*strand, password, adminPassword, clientAddress,
                               [self, onSuccess, onFailure, checkMount](PasswordVerdict verdict) {
                                   if (verdict == PasswordVerdict::Refused) {
                                       checkMount();
                                       return;
                                   }
                                   self->continueAfterPasswordCheck(verdict, onSuccess, onFailure);
                               });
        return;
    }
    checkMount();
}

void HTTPSessionFactory::continueAfterPasswordCheck(PasswordVerdict verdict, const std::function<void()>& onSuccess,
                                                    const std::function<void()>& onFailure) {
    if (verdict == PasswordVerdict::Busy) {
        sendLoginsBusy();
        return;
    }
    if (verdict == PasswordVerdict::Refused) {
        noteFailedLogin();
    }
    const auto& next = verdict == PasswordVerdict::Matched ? onSuccess : onFailure;
    if (next) {
        next();
    }
}

void HTTPSessionFactory::sendLoginsBusy() {
    LOG(spdlog::level::warn, "{}: Too many password checks pending, login from {} answered 503", request.mount,
        clientAddress);
    sendStringResponse(503, "Service Unavailable", std::string(), CONTENT_TYPE_NONE, 0, {"Retry-After: 1"});
}

void HTTPSessionFactory::authenticateMetadataUpdate(const std::string& mountName, const std::string& mode,
                                                    const std::map<std::string, std::string>& extraFields,
                                                    std::function<void()> onSuccess, std::function<void()> onFailure) {
    if (refuseLockedOutLogin()) {
        return;
    }
    std::string user;
    std::string password;
    if (!readCredentialsOrFail(user, password, onFailure)) {
        return;
    }
    if (mode != "updinfo" && mode != "updinfo_auth") {
        if (onFailure) {
            onFailure();
        }
        return;
    }
    const auto mountConfig = getConfig()->getMountConfig(mountName);
    if (!mountConfig->streamAuthUrl.empty()) {
        doWebhookSourceAuthentication(mountConfig, mountName, user, password, extraFields, std::move(onSuccess),
                                      std::move(onFailure));
        return;
    }
    if (user != mountConfig->username || mountConfig->password.empty()) {
        noteFailedLogin();
        if (onFailure) {
            onFailure();
        }
        return;
    }
    auto self = shared_from_this();
    verifyPasswordOnStrand(*strand, password, mountConfig->password, clientAddress,
                           [self, onSuccess, onFailure](PasswordVerdict verdict) {
                               self->continueAfterPasswordCheck(verdict, onSuccess, onFailure);
                           });
}

void HTTPSessionFactory::authenticateListener(const std::string& mountName, const std::string& protocol,
                                              std::function<void()> onSuccess, std::function<void()> onFailure) {
    const auto mountConfig = getConfig()->getMountConfig(mountName);
    if (!mountConfig->unhonouredAuthType.empty()) {
        if (onFailure) {
            onFailure();
        }
        return;
    }
    if (mountConfig->listenerAddUrl.empty()) {
        if (onSuccess) {
            onSuccess();
        }
        return;
    }
    std::string user;
    std::string password;
    if (!getCredentials(user, password, false)) {
        user.clear();
        password.clear();
    }
    doWebhookListenerAuthentication(mountConfig, mountName, protocol, user, password, std::move(onSuccess),
                                    std::move(onFailure));
}

// ---- Webhooks

void HTTPSessionFactory::doWebhookSourceAuthentication(const std::shared_ptr<MountConfig>& mountConfig,
                                                       const std::string& mountName, const std::string& user,
                                                       const std::string& password,
                                                       const std::map<std::string, std::string>& extraFields,
                                                       std::function<void()> onSuccess,
                                                       std::function<void()> onFailure) {
    auto form = std::make_shared<Form>();
    (*form)["action"] = "stream_auth";
    (*form)["mount"] = mountName;
    boost::system::error_code localError;
    boost::system::error_code peerError;
    auto* layer = socket.lowest_layer();
    if (layer == nullptr) {
        localError = boost::asio::error::not_connected;
    }
    boost::asio::ip::tcp::endpoint local;
    boost::asio::ip::tcp::endpoint peer;
    if (!localError) {
        local = layer->local_endpoint(localError);
        peer = layer->remote_endpoint(peerError);
    }
    if (localError || peerError) {
        if (onFailure) {
            onFailure();
        }
        return;
    }
    (*form)["server"] = local.address().to_string();
    (*form)["port"] = std::to_string(local.port());
    (*form)["ip"] = peer.address().to_string();
    (*form)["user"] = user;
    (*form)["pass"] = password;
    (*form)["admin"] = "0";
    (*form)["http_status"] = boost::algorithm::trim_copy(request.requestLine);
    for (const char* name : {"content-type", "ice-bitrate", "ice-samplerate", "ice-channels", "ice-kick"}) {
        if (const auto it = requestHeaders.find(name); it != requestHeaders.end()) {
            (*form)[name] = it->second;
        }
    }
    for (const auto& [name, value] : extraFields) {
        form->emplace(name, value);
    }
    auto headers = std::make_shared<Form>();
    addForwardedHeaders(*mountConfig, requestHeaders, *form, *headers);
    sendWebhookRequest(mountConfig->streamAuthUrl, mountConfig->streamAuthHeader, form, headers, std::move(onSuccess),
                       std::move(onFailure));
}

void HTTPSessionFactory::doWebhookListenerAuthentication(const std::shared_ptr<MountConfig>& mountConfig,
                                                         const std::string& mountName, const std::string& protocol,
                                                         const std::string& user, const std::string& password,
                                                         std::function<void()> onSuccess,
                                                         std::function<void()> onFailure) {
    auto form = std::make_shared<Form>();
    (*form)["action"] = "listener_add";
    (*form)["mount"] = request.queryString.empty() ? mountName : mountName + "?" + request.queryString;
    boost::system::error_code error;
    auto* layer = socket.lowest_layer();
    boost::asio::ip::tcp::endpoint local;
    if (layer == nullptr) {
        error = boost::asio::error::not_connected;
    } else {
        local = layer->local_endpoint(error);
    }
    if (error) {
        if (onFailure) {
            onFailure();
        }
        return;
    }
    (*form)["server"] = local.address().to_string();
    (*form)["port"] = std::to_string(local.port());
    (*form)["ip"] = clientAddress;
    (*form)["user"] = user;
    (*form)["pass"] = password;
    (*form)["protocol"] = protocol;
    (*form)["client"] = std::to_string(request.listenerId);
    (*form)["agent"] = headerValue(requestHeaders, "user-agent");
    (*form)["referer"] = headerValue(requestHeaders, "referer");
    auto headers = std::make_shared<Form>();
    addForwardedHeaders(*mountConfig, requestHeaders, *form, *headers);
    (*form)["listener-count"] =
        std::to_string(server->listenerRegistry != nullptr ? server->listenerRegistry->getListenerCount(mountName) : 0);

    auto self = shared_from_this();
    const std::string url = mountConfig->listenerAddUrl;
    const std::string expected = mountConfig->listenerAuthHeader;
    auto send = [self, url, expected, form, headers, onSuccess, onFailure] {
        self->sendWebhookRequest(url, expected, form, headers, onSuccess, onFailure);
    };
    // Without a Redis connection the read fails at once and the request goes out as it is.
    const auto collector = RealtimeStatsCollector::threadInstance(server->ioContext, *strand);
    if (!collector) {
        send();
        return;
    }
    auto* strandPtr = strand;
    auto resume = [strandPtr, send] { boost::asio::dispatch(*strandPtr, send); };
    collector->readListenerStats(mountName, clientAddress, (*form)["agent"], form, resume, resume);
}

void HTTPSessionFactory::sendWebhookRequest(const std::string& url, const std::string& expected,
                                            const std::shared_ptr<std::map<std::string, std::string>>& form,
                                            const std::shared_ptr<std::map<std::string, std::string>>& headers,
                                            std::function<void()> onSuccess, std::function<void()> onFailure) {
    auto self = shared_from_this();
    auto client = std::make_shared<BeastHTTPFactory>(server->ioContext, *strand, clientTLSContext);
    client->request(url, boost::beast::http::verb::post, form, headers, getConfig()->httpProxy, [] {},
                    [onFailure] {
                        if (onFailure) {
                            onFailure();
                        }
                    },
                    [self, expected, onSuccess, onFailure](std::string& head, std::string& body) {
                        self->handleWebhookAuthResponse(expected, onSuccess, onFailure, head, body);
                    });
}

void HTTPSessionFactory::handleWebhookAuthResponse(const std::string& expected, const std::function<void()>& onSuccess,
                                                   const std::function<void()>& onFailure, std::string& head,
                                                   std::string&) {
    const std::string needle = expected.empty() ? std::string("icecast-auth-user: 1") : expected;
    std::map<std::string, std::string> answer;
    parseHeaderBlock(head, answer);
    for (const char* name : controlHeaders) {
        if (const auto it = answer.find(name); it != answer.end()) {
            // These go into the refusal's status line and head (reason, Location, challenge).
            requestHeaders[name] = cleanOutsideText(it->second);
        }
    }
    // Only a header line of the answer admits; text in the body does not.
    const auto& next = headLinesContain(head, needle) ? onSuccess : onFailure;
    if (next) {
        next();
    }
}

// ---- Refusals

bool HTTPSessionFactory::trySendWebhookAuthFailure() {
    int status = 401;
    std::string reason = "Unauthorized";
    bool chosen = false;
    if (const auto it = requestHeaders.find("icecast-resp-status"); it != requestHeaders.end()) {
        if (const auto value = tavl::config::strictInt(it->second)) {
            status = *value;
            chosen = true;
        }
    }
    if (const auto it = requestHeaders.find("icecast-resp-reason"); it != requestHeaders.end()) {
        reason = it->second;
        chosen = true;
    }
    if (!chosen) {
        return false;
    }
    // A refusal must not read as an interim or successful answer.
    if (status < 300) {
        status = 401;
    }
    sendStringResponse(status, reason, std::string(), CONTENT_TYPE_NONE, 0, {"ice-caps: kick"});
    return true;
}

void HTTPSessionFactory::sendAuthRedirect() {
    const auto it = requestHeaders.find("icecast-auth-redirect");
    if (it == requestHeaders.end()) {
        LOG(spdlog::level::warn, "Redirect attempted but no icecast-auth-redirect header found.");
        sendNotFound();
        return;
    }
    sendStringResponse(302, "Found", std::string(), CONTENT_TYPE_NONE, 0, {"Location: " + it->second});
}

void HTTPSessionFactory::sendHealthAuthChallenge() {
    sendStringResponse(401, "Unauthorized", std::string(), "Content-Type: text/html; charset=UTF-8\r\n", 0,
                       {"WWW-Authenticate: Basic realm=\"TAVL Health\" domain=/health"});
}

void HTTPSessionFactory::sendAdminChallenge() {
    sendUnauthorized({"WWW-Authenticate: Basic realm=\"TAVL Admin\""});
}

void HTTPSessionFactory::sendListenerRefusal() {
    if (requestHeaders.count("icecast-auth-redirect") != 0) {
        sendAuthRedirect();
        return;
    }
    if (const auto it = requestHeaders.find("icecast-www-authenticate"); it != requestHeaders.end()) {
        sendUnauthorized({"WWW-Authenticate: " + it->second});
        return;
    }
    sendUnauthorized({});
}
