// Request bodies (metadata update forms and manage requests): exactly the declared number of bytes, read
// within 15 seconds inside the process's body budget; update forms split into their multipart/form-data
// fields, and an uploaded image stored under the web root's art directory.

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read.hpp>
#include <boost/filesystem/operations.hpp>

#include "AsyncFile.h"
#include "HttpHelpers.h"
#include "ServerConfig.h"
#include "hashing.h"
#include "http/HTTPStreamingServer.h"
#include "logger.h"
#include "routing/BodyBudget.h"
#include "routing/HTTPSessionFactory.h"
#include "routing/MetadataUpdateBounds.h"
#include "routing/MultipartBody.h"
#include "stream/SourceMetadata.h"
#include "Timings.h"

namespace {

using Fields = std::map<std::string, std::string>;
using FieldsCallback = std::function<void(const std::shared_ptr<Fields>&)>;
using BodyCallback = std::function<void(const std::shared_ptr<ReservedBody>&)>;
using Factory = std::shared_ptr<HTTPSessionFactory>;

// One body being read; shared by the read, its deadline and the handler it goes to.
struct BodyRead {
    std::shared_ptr<ReservedBody> body;
    BodyCallback onBody;
    bool readDone = false;
    bool timedOut = false;
};

} // namespace

// The steps of a body read; they drive the connection's socket and deadline.
struct HTTPSessionFactory::BodyReadSteps {
    static void onBodyRead(const Factory& self, const std::shared_ptr<BodyRead>& read,
                           const boost::system::error_code& error) {
        read->readDone = true;
        self->requestTimer.expires_at(boost::asio::steady_timer::time_point::max());
        if (read->timedOut) {
            self->request.keepAlive = false;
            self->sendStringResponse(408, "Request Timeout", std::string(), CONTENT_TYPE_NONE, 0, {});
            return;
        }
        if (error == boost::asio::error::operation_aborted || self->closed) {
            return;
        }
        if (error) {
            // The body ended before its declared length: nothing of it is used.
            self->request.keepAlive = false;
            self->reply(Reply::badRequest());
            return;
        }
        // The body's share of the budget goes back when the handler lets go of it.
        auto body = std::move(read->body);
        auto onBody = std::move(read->onBody);
        try {
            onBody(body);
        } catch (const std::exception& e) {
            LOG(spdlog::level::err, "{}: Request failed: {}", self->clientAddress, escapeLogText(e.what()));
            self->close();
        }
    }

    static void startBodyRead(const Factory& self, const std::shared_ptr<BodyRead>& read) {
        std::string& bytes = read->body->bytes;
        const uint64_t length = read->body->length;
        const uint64_t have = bytes.size();
        if (have >= length) {
            onBodyRead(self, read, {});
            return;
        }
        self->requestTimer.expires_after(tavl::timings().requestBody);
        self->requestTimer.async_wait(
            boost::asio::bind_executor(*self->strand, [self, read](const boost::system::error_code& error) {
                if (error || read->readDone || self->closed) {
                    return;
                }
                // The read then completes as aborted and answers the time-out.
                read->timedOut = true;
                boost::system::error_code ignored;
                if (auto* layer = self->socket.lowest_layer()) {
                    layer->cancel(ignored);
                }
            }));
        boost::asio::async_read(
            self->socket, boost::asio::dynamic_buffer(bytes, static_cast<std::size_t>(length)),
            boost::asio::transfer_exactly(static_cast<std::size_t>(length - have)),
            boost::asio::bind_executor(*self->strand,
                                       [self, read](const boost::system::error_code& error, std::size_t) {
                                           onBodyRead(self, read, error);
                                       }));
    }
};

namespace {

// One metadata update form on its way to the update handler.
struct PostBody {
    FieldsCallback onFields;
    std::string delimiter;
};

void handOver(const Factory& self, const std::shared_ptr<PostBody>& post, const std::shared_ptr<Fields>& fields) {
    try {
        post->onFields(fields);
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "{}: Metadata update failed: {}", self->request.mount, e.what());
        self->close();
    }
}

// Writes the image as a temporary file, renames it to its final name and publishes it in the fields;
// on any failure the fields go on without the image and no file stays behind.
void storeImage(const Factory& self, const std::shared_ptr<PostBody>& post, const std::shared_ptr<Fields>& fields,
                const std::string& content, const ImageType& type) {
    std::string mountName = self->request.mount.size() > 1 ? self->request.mount.substr(1) : self->request.mount;
    sanitizePath(mountName);
    // Unique per upload: two updates in the same second must not share (and later delete) one file.
    const std::string name = md5Hex(mountName + httpDateNow() + std::to_string(ListenerIdGenerator::instance().next()) +
                                    std::to_string(ListenerIdGenerator::instance().next()));
    const boost::filesystem::path artRoot = boost::filesystem::path(getConfig()->webroot) / "art";
    const boost::filesystem::path directory = artRoot / mountName;
    boost::system::error_code error;
    boost::filesystem::create_directories(directory, error);
    if (error) {
        LOG(spdlog::level::err, "{}: Failed to create directory {} for saving cover art: {}", mountName,
            directory.string(), error.message());
        handOver(self, post, fields);
        return;
    }
    // The mount name was checked where it entered; a symbolic link inside the art tree is not followed out.
    const auto canonicalRoot = boost::filesystem::canonical(artRoot, error);
    const auto canonicalDirectory = error ? boost::filesystem::path() : boost::filesystem::canonical(directory, error);
    const std::string rootText = canonicalRoot.string() + "/";
    if (error || (canonicalDirectory.string() + "/").compare(0, rootText.size(), rootText) != 0) {
        LOG(spdlog::level::err, "{}: Cover art directory {} lies outside {}", mountName, directory.string(),
            artRoot.string());
        handOver(self, post, fields);
        return;
    }
    const auto temporary = canonicalDirectory / (name + ".temp");
    const auto finalPath = canonicalDirectory / (name + type.extension);
    const std::string urlPath = "/art/" + mountName + "/" + name + type.extension;

    auto descriptor = openAsyncFile(temporary.string(), 1, self->server->ioContext);
    if (!descriptor) {
        handOver(self, post, fields);
        return;
    }
    auto file = std::make_shared<tavl::async_stream_file>();
    file->descriptor = descriptor;
    AlignedWriteBuffer data;
    try {
        data = makeAlignedWriteBuffer(content);
    } catch (const std::bad_alloc&) {
        file->descriptor->close(error);
        removeFileQuietly(temporary.string());
        handOver(self, post, fields);
        return;
    }
    const std::size_t size = content.size();
    asyncWriteFile(self->server->strand, file, data,
                   [self, post, fields, file, temporary, finalPath, urlPath, mountName, type,
                    size](const boost::system::error_code& writeError, std::size_t written) {
                       boost::system::error_code ignored;
                       file->descriptor->close(ignored);
                       if (self->isClosed()) {
                           removeFileQuietly(temporary.string());
                           return;
                       }
                       if (writeError || written != size) {
                           LOG(spdlog::level::err, "{}: Failed to write cover art {}: {}", mountName,
                               temporary.string(), writeError ? writeError.message() : "short write");
                           removeFileQuietly(temporary.string());
                           handOver(self, post, fields);
                           return;
                       }
                       boost::system::error_code renameError;
                       boost::filesystem::rename(temporary, finalPath, renameError);
                       if (renameError) {
                           LOG(spdlog::level::err, "{}: Failed to rename {} to {}. {}: {}", mountName,
                               temporary.string(), finalPath.string(), renameError.what(), renameError.message());
                           removeFileQuietly(temporary.string());
                           handOver(self, post, fields);
                           return;
                       }
                       const auto hostIt = self->requestHeaders.find("host");
                       const std::string host =
                           hostIt != self->requestHeaders.end() ? hostIt->second : getConfig()->hostname;
                       (*fields)["art_content_type"] = type.mimeType;
                       (*fields)["local_art_path"] = finalPath.string();
                       (*fields)["artwork_url"] = makeAbsoluteUrl(self->isSecure(), 0, host, urlPath);
                       handOver(self, post, fields);
                   });
}

void parseBody(const Factory& self, const std::shared_ptr<PostBody>& post, const std::string& body) {
    auto fields = std::make_shared<Fields>();
    const MultipartPart* image = nullptr;
    std::optional<ImageType> imageType;
    const auto parts = splitMultipartBody(body, post->delimiter);
    for (const auto& part : parts) {
        if (part.name == "art") {
            // The first part that really holds an image of a known kind wins; anything else is ignored.
            if (image == nullptr && part.headers.count("content-type") != 0) {
                imageType = recogniseImage(part.content);
                if (imageType) {
                    image = &part;
                }
            }
            continue;
        }
        // The stored file's path is the server's to set, never the sender's.
        if (part.name.empty() || part.name == "local_art_path") {
            continue;
        }
        (*fields)[part.name] = part.content;
    }
    // Checked before the image is stored: a refused update leaves nothing behind.
    if (!metadataWithinBounds(*fields)) {
        self->request.keepAlive = false;
        self->sendStringResponse(413, "Content Too Large", metadataTooLargeText, CONTENT_TYPE_TEXT, 0, {});
        return;
    }
    if (image == nullptr) {
        handOver(self, post, fields);
        return;
    }
    storeImage(self, post, fields, image->content, *imageType);
}

} // namespace

void HTTPSessionFactory::readForm(FieldsCallback onFields) {
    // Bodies are read by their declared length only.
    if (requestHeaders.count("transfer-encoding") != 0) {
        reply(Reply::badRequest());
        return;
    }
    const auto lengthIt = requestHeaders.find("content-length");
    const auto length = lengthIt != requestHeaders.end() ? parsePostContentLength(lengthIt->second) : std::nullopt;
    if (!length) {
        reply(Reply::badRequest());
        return;
    }
    const auto typeIt = requestHeaders.find("content-type");
    const auto boundary = typeIt != requestHeaders.end() ? multipartBoundary(typeIt->second) : std::nullopt;
    if (!boundary) {
        reply(Reply::badRequest());
        return;
    }
    auto post = std::make_shared<PostBody>();
    post->onFields = std::move(onFields);
    post->delimiter = "--" + *boundary;
    auto self = shared_from_this();
    readBody(*length,
             [self, post](const std::shared_ptr<ReservedBody>& body) { parseBody(self, post, body->bytes); });
}

void HTTPSessionFactory::readBody(uint64_t length, BodyCallback onBody) {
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
    auto read = std::make_shared<BodyRead>();
    read->body = std::move(body);
    read->onBody = std::move(onBody);

    auto self = shared_from_this();
    const auto expect = requestHeaders.find("expect");
    if (expect != requestHeaders.end() && boost::algorithm::iequals(expect->second, "100-continue") &&
        read->body->bytes.size() < length) {
        // The interim answer is out before anything else is written.
        writeBuffer = "HTTP/1.1 100 Continue\r\n\r\n";
        writeThenCallback(writeBuffer, [self, read] {
            self->writeBuffer.clear();
            BodyReadSteps::startBodyRead(self, read);
        });
        return;
    }
    BodyReadSteps::startBodyRead(self, read);
}
