// A static file's answer: the file opened for its transfer (see FileSender) and the head built.

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "AsyncFile.h"
#include "logger.h"
#include "routing/HTTPSessionFactory.h"

void HTTPSessionFactory::sendFile(const FileTransfer& transfer) {
    std::shared_ptr<tavl::async_stream_file> file;
    if (lastFile && lastFile.use_count() == 1) {
        // The last transfer ended and closed its descriptors; its chunk buffer keeps its room.
        file = lastFile;
        file->closeDescriptor();
        file->descriptor.reset();
        file->bytesTransferred = 0;
    } else {
        file = std::make_shared<tavl::async_stream_file>();
        lastFile = file;
    }
    if (!socket.useTLS) {
        // sendfile reads the file itself: the descriptor stays out of the event loop. A file found
        // without a link is opened without following one, so that a link put in its place meanwhile
        // is not followed out of the root.
        file->unregisteredDescriptor =
            transfer.descriptor >= 0
                ? transfer.descriptor
                : ::open(transfer.path.c_str(), O_RDONLY | O_CLOEXEC | (transfer.linkFree ? O_NOFOLLOW : 0));
    } else {
        // A descriptor opened already is one for sendfile; over TLS the file is read through the loop.
        if (transfer.descriptor >= 0) {
            ::close(transfer.descriptor);
        }
        try {
            file->descriptor = openAsyncFile(transfer.path, 0, server->ioContext);
        } catch (const std::exception& e) {
            LOG(spdlog::level::err, "{}", escapeLogText(e.what()));
            file->descriptor.reset();
        }
    }
    if (file->unregisteredDescriptor < 0 && (!file->descriptor || !file->descriptor->is_open())) {
        LOG(spdlog::level::err, "Failed to open static file: {}", escapeLogText(transfer.shownPath));
        sendStringResponse(500, "Internal Server Error", std::string(), CONTENT_TYPE_NONE, 0, {});
        return;
    }

    writeResponseHeaders(transfer.status, transfer.reason, std::string(), transfer.contentTypeLine,
                         transfer.cacheSeconds, true, transfer.headerLines);
    fileSender.start(shared_from_this(), std::move(file), writeBuffer, transfer.count, transfer.offset,
                     request.headRequest);
}

FileSender::Reports HTTPSessionFactory::fileSenderReports() {
    FileSender::Reports reports;
    reports.sent = [this](std::size_t bytes, bool body) {
        bytesWritten += bytes;
        if (body) {
            request.bodyBytes += bytes;
        }
    };
    reports.ended = [this](bool complete) {
        // A body that ended short of its Content-Length leaves the client unable to find the next answer.
        if (!complete) {
            request.keepAlive = false;
        }
        finishResponse();
    };
    reports.failed = [this](const boost::system::error_code& error) { handleError(error); };
    reports.close = [this] { close(); };
    reports.closed = [this] { return closed; };
    return reports;
}
