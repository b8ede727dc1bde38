// The makers and head lines of a route's reply.
#include "routing/Reply.h"

#include "http/HTTPResponder.h"
#include "routing/Authenticator.h"

// Sets only the status and the reason, so the other fields keep their defaults: no content type,
// no caching, an open connection. The other makers here all build on this one, directly or through
// withBody() or errorPage().
Reply Reply::bare(int status, std::string reason) {
    Reply reply;
    reply.status = status;
    reply.reason = std::move(reason);
    return reply;
}

Reply Reply::ok(std::string body, std::string contentTypeLine) {
    return withBody(200, "OK", std::move(body), std::move(contentTypeLine));
}

Reply Reply::withBody(int status, std::string reason, std::string body, std::string contentTypeLine) {
    Reply reply = bare(status, std::move(reason));
    reply.body = std::move(body);
    reply.contentTypeLine = std::move(contentTypeLine);
    return reply;
}

// Takes a share in the text and leaves body empty; text() then picks the shared one. With a null
// pointer text() falls back to that empty body.
Reply Reply::okShared(std::shared_ptr<const std::string> body, std::string contentTypeLine) {
    Reply reply = bare(200, "OK");
    reply.sharedBody = std::move(body);
    reply.contentTypeLine = std::move(contentTypeLine);
    return reply;
}

Reply Reply::errorPage(int status, std::string reason, std::string templateName) {
    Reply reply = bare(status, std::move(reason));
    reply.contentTypeLine = CONTENT_TYPE_HTML;
    reply.page = std::move(templateName);
    return reply;
}

Reply Reply::badRequest() {
    Reply reply = errorPage(400, "Bad Request", "../templates/400.html");
    reply.endsConnection = true;
    return reply;
}

Reply Reply::unauthorized(std::string challenge) {
    Reply reply = errorPage(401, "Unauthorized", "../templates/401.html");
    // Without a challenge no header is added here. refusalReply() relies on this: it calls with
    // the default and adds the decision's own header lines afterwards.
    if (!challenge.empty()) {
        reply.header("WWW-Authenticate", std::move(challenge));
    }
    return reply;
}

Reply Reply::adminChallenge() {
    Reply reply = errorPage(401, "Unauthorized", "../templates/401.html");
    reply.headerLine(kAdminChallengeHeader);
    return reply;
}

Reply Reply::notFound() {
    return errorPage(404, "Not Found", "404.html");
}

Reply Reply::serviceUnavailable() {
    return errorPage(503, "Service Unavailable", "503.html");
}

Reply Reply::internalServerError() {
    return bare(500, "Internal Server Error");
}

// The reason stays empty, since the status line is already part of the answer held in body.
Reply Reply::relayed(std::string answer, int status, uint64_t bodyBytes) {
    Reply reply = bare(status, std::string());
    reply.body = std::move(answer);
    reply.raw = true;
    reply.rawBodyBytes = bodyBytes;
    return reply;
}

Reply& Reply::header(std::string name, std::string value) & {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
}

Reply& Reply::headerLine(const std::string& line) & {
    // Splits at the first ": " only, so a value that holds another one stays whole: "A: b: c"
    // gives the name "A" and the value "b: c". A line without ": " becomes a name with an empty
    // value.
    const auto colon = line.find(": ");
    if (colon == std::string::npos) {
        return header(line, std::string());
    }
    return header(line.substr(0, colon), line.substr(colon + 2));
}

Reply& Reply::cachedFor(int seconds) & {
    cacheSeconds = seconds;
    return *this;
}

Reply& Reply::sentAtOnce() & {
    atOnce = true;
    return *this;
}

// Keeps the order in which the headers were added, and repeated names too. The content type and
// cache time are not among these lines, as they have fields of their own.
std::vector<std::string> Reply::headerLines() const {
    std::vector<std::string> lines;
    lines.reserve(headers.size());
    for (const auto& [name, value] : headers) {
        lines.push_back(name + ": " + value);
    }
    return lines;
}

const std::string& Reply::text() const {
    return sharedBody ? *sharedBody : body;
}

Reply refusalReply(const AuthDecision& decision) {
    Reply reply;
    // A plain decision is tested first, so one with status 404 still keeps its own body. The 404
    // page returns before the loop below and carries none of the decision's header lines.
    if (decision.reply == AuthDecision::Reply::Plain) {
        reply = Reply::withBody(decision.status, decision.reason, decision.body, decision.contentTypeLine);
    } else if (decision.status == 404) {
        return Reply::notFound();
    } else {
        reply = Reply::unauthorized();
    }
    for (const auto& line : decision.headers) {
        reply.headerLine(line);
    }
    return reply;
}
