// The one value a route answers a request with, its named makers, and its head lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct AuthDecision;

// A complete answer: status, reason, content type, cache time, headers and body. The exchange writes it
// as one head and body; a HEAD request gets the head with the body's Content-Length but no body.
struct Reply {
    struct Header {
        std::string name;
        std::string value;
    };

    int status = 200;
    std::string reason = "OK";
    // The whole Content-Type line with its CRLF (the CONTENT_TYPE_* constants), or empty for none.
    std::string contentTypeLine;
    // > 0 allows caching that long, 0 forbids it.
    int cacheSeconds = 0;
    std::vector<Header> headers;
    std::string body;
    // A body shared by other answers: written from the shared text, never copied. Used instead of body.
    std::shared_ptr<const std::string> sharedBody;
    // The error page template (beside the web root) rendered into body when the reply is sent; a
    // template that is missing or broken leaves the body empty.
    std::string page;
    // The connection closes after this reply whatever the request asked.
    bool endsConnection = false;
    // For a caller that returns right after: a plain socket that takes the reply whole has finished the
    // request before reply() returns.
    bool atOnce = false;
    // An answer relayed whole as it came: body holds its head and body, written as they are; status (when
    // not 0) and rawBodyBytes go into the access-log line.
    bool raw = false;
    uint64_t rawBodyBytes = 0;

    // A reply of its status and reason with no body and no content type.
    static Reply bare(int status, std::string reason);
    static Reply ok(std::string body, std::string contentTypeLine);
    static Reply withBody(int status, std::string reason, std::string body, std::string contentTypeLine);
    // 200 with a body other answers share.
    static Reply okShared(std::shared_ptr<const std::string> body, std::string contentTypeLine);
    // The error pages of the templates.
    static Reply errorPage(int status, std::string reason, std::string templateName);
    // 400; the connection closes after it, since what follows a malformed request cannot be trusted.
    static Reply badRequest();
    // 401 with the WWW-Authenticate challenge (none when empty).
    static Reply unauthorized(std::string challenge = {});
    // The 401 of the admin documents and the manage API, with the challenge browsers answer.
    static Reply adminChallenge();
    static Reply notFound();
    static Reply serviceUnavailable();
    static Reply internalServerError();
    // The relayed answer (raw above).
    static Reply relayed(std::string answer, int status, uint64_t bodyBytes);

    // The adders; on a temporary they hand it on by move, so that a chain of them copies no body.
    Reply& header(std::string name, std::string value) &;
    Reply&& header(std::string name, std::string value) && { return std::move(header(std::move(name), std::move(value))); }
    // Adds a header given as one "Name: value" line.
    Reply& headerLine(const std::string& line) &;
    Reply&& headerLine(const std::string& line) && { return std::move(headerLine(line)); }
    Reply& cachedFor(int seconds) &;
    Reply&& cachedFor(int seconds) && { return std::move(cachedFor(seconds)); }
    Reply& sentAtOnce() &;
    Reply&& sentAtOnce() && { return std::move(sentAtOnce()); }

    // The headers as the head writes them, one "Name: value" line each.
    std::vector<std::string> headerLines() const;
    // The body as it is sent (the shared one when set).
    const std::string& text() const;
};

// The reply of a refused credential decision (Authenticator.h): its bare answer, or the 404 page of a
// mount that is not configured, else the 401 page, with the decision's header lines.
Reply refusalReply(const AuthDecision& decision);
