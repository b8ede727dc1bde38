// Request bodies (metadata update forms and manage requests): exactly the declared number of bytes, read
// within 15 seconds inside the process's body budget.

#include <boost/algorithm/string/predicate.hpp>

#include "logger.h"
#include "routing/BodyBudget.h"
#include "routing/BodyRead.h"
#include "routing/HTTPSessionFactory.h"
#include "Timings.h"

void HTTPSessionFactory::readBody(uint64_t length, std::function<void(const std::shared_ptr<ReservedBody>&)> onBody) {
    auto body = ReservedBody::reserve(BodyBudget::process(), length);
    if (!body) {
        LOG(spdlog::level::warn, "{}: Request body of {} bytes refused: {} bytes of bodies are being read", clientAddress,
            length, BodyBudget::process().reserved());
        request.keepAlive = false;
        reply(Reply::serviceUnavailable());
        return;
    }
    // Bytes that came with the header block begin the body; any beyond its length stay for the next request.
    body->bytes += intake.take(static_cast<std::size_t>(std::min<uint64_t>(length, intake.buffered())));

    auto self = shared_from_this();
    auto read = [self, body, onBody = std::move(onBody)]() mutable {
        std::string& bytes = body->bytes;
        const uint64_t bodyLength = body->length;
        BodyRead::exactly(
            {self->socket, *self->strand, self->requestTimer, self->intake, [self] { return self->closed; }}, bytes,
            bodyLength, tavl::timings().requestBody,
            [self, body = std::move(body), onBody = std::move(onBody)](BodyReadEnd end) {
                if (end == BodyReadEnd::Done) {
                    // The body's share of the budget goes back when the handler lets go of it.
                    self->guard([&body, &onBody] { onBody(body); })();
                } else if (end != BodyReadEnd::Closed) {
                    // A body that ended before its declared length is not used.
                    self->reply(bodyReadRefusal(end));
                }
            });
    };
    const auto expect = requestHeaders.find("expect");
    if (expect != requestHeaders.end() && boost::algorithm::iequals(expect->second, "100-continue") &&
        body->bytes.size() < length) {
        // The interim answer is out before anything else is written.
        writeBuffer = "HTTP/1.1 100 Continue\r\n\r\n";
        writeThenCallback(writeBuffer, [self, read = std::move(read)]() mutable {
            self->writeBuffer.clear();
            read();
        });
        return;
    }
    read();
}
