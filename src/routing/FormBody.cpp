// Metadata update forms: the body split into its multipart/form-data fields, and an uploaded image
// written as a temporary file, then renamed to its final name under the web root's art directory.

#include "routing/FormBody.h"

#include <boost/filesystem/operations.hpp>

#include "AsyncFile.h"
#include "HttpHelpers.h"
#include "ServerConfig.h"
#include "hashing.h"
#include "logger.h"
#include "http/ContentTypes.h"
#include "routing/BodyBudget.h"
#include "routing/Exchange.h"
#include "routing/MetadataUpdateBounds.h"
#include "routing/MultipartBody.h"
#include "routing/RouteServices.h"

namespace {

using FieldsCallback = std::function<void(const std::shared_ptr<FormFields>&)>;
using Shared = std::shared_ptr<Exchange>;

// One form on its way to its handler.
struct PostBody {
    FieldsCallback onFields;
    std::string delimiter;
    RouteServices* services = nullptr;
};

void handOver(const Shared& self, const std::shared_ptr<PostBody>& post, const std::shared_ptr<FormFields>& fields) {
    self->guard([post, fields] { post->onFields(fields); })();
}

// Writes the image as a temporary file, renames it to its final name and publishes it in the fields;
// on any failure the fields go on without the image and no file stays behind.
void storeImage(const Shared& self, const std::shared_ptr<PostBody>& post, const std::shared_ptr<FormFields>& fields,
                const std::string& content, const ImageType& type) {
    const Request& request = self->currentRequest();
    std::string mountName = request.mount.size() > 1 ? request.mount.substr(1) : request.mount;
    sanitizePath(mountName);
    // Unique per upload: two updates in the same second must not share (and later delete) one file.
    const std::string name = md5Hex(mountName + httpDateNow() + std::to_string(post->services->nextListenerId()) +
                                    std::to_string(post->services->nextListenerId()));
    const boost::filesystem::path artRoot = boost::filesystem::path(post->services->config().webroot) / "art";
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

    auto descriptor = openAsyncFile(temporary.string(), 1, self->executor().context());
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
    asyncWriteFile(self->executor(), file, data,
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
                       const auto& headers = self->currentRequest().headers;
                       const auto hostIt = headers.find("host");
                       const std::string host =
                           hostIt != headers.end() ? hostIt->second : post->services->config().hostname;
                       (*fields)["art_content_type"] = type.mimeType;
                       (*fields)["local_art_path"] = finalPath.string();
                       (*fields)["artwork_url"] = makeAbsoluteUrl(self->connectionFacts().secure, 0, host, urlPath);
                       handOver(self, post, fields);
                   });
}

void parseBody(const Shared& self, const std::shared_ptr<PostBody>& post, const std::string& body) {
    auto fields = std::make_shared<FormFields>();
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
        Reply refused = Reply::withBody(413, "Content Too Large", metadataTooLargeText, CONTENT_TYPE_TEXT);
        refused.endsConnection = true;
        self->reply(std::move(refused));
        return;
    }
    if (image == nullptr) {
        handOver(self, post, fields);
        return;
    }
    storeImage(self, post, fields, image->content, *imageType);
}

} // namespace

void readForm(Exchange& exchange, RouteServices& services, FieldsCallback onFields) {
    const auto& headers = exchange.currentRequest().headers;
    // Bodies are read by their declared length only.
    if (headers.count("transfer-encoding") != 0) {
        exchange.reply(Reply::badRequest());
        return;
    }
    const auto lengthIt = headers.find("content-length");
    const auto length = lengthIt != headers.end() ? parsePostContentLength(lengthIt->second) : std::nullopt;
    if (!length) {
        exchange.reply(Reply::badRequest());
        return;
    }
    const auto typeIt = headers.find("content-type");
    const auto boundary = typeIt != headers.end() ? multipartBoundary(typeIt->second) : std::nullopt;
    if (!boundary) {
        exchange.reply(Reply::badRequest());
        return;
    }
    auto post = std::make_shared<PostBody>();
    post->onFields = std::move(onFields);
    post->delimiter = "--" + *boundary;
    post->services = &services;
    auto self = exchange.share();
    exchange.readBody(*length,
                      [self, post](const std::shared_ptr<ReservedBody>& body) { parseBody(self, post, body->bytes); });
}
