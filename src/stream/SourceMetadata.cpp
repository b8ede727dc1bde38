// A mount's metadata entries with their artwork file, history entries, and listener ids.

#include "stream/SourceMetadata.h"

#include <cerrno>
#include <system_error>

#include <sys/random.h>

#include <boost/filesystem/operations.hpp>

// Ties an artwork file's life to the metadata map that holds its path: a move hands the path over,
// and destroying or overwriting the owner deletes the file, ignoring errors. A history entry
// shares its map by pointer, so holding the entry keeps that map from being destroyed. Listener
// ids are separate: one generator draws 64 random bits at a time and rejects 0.
SourceMetadataMap::~SourceMetadataMap() {
    if (!localArtPath.empty()) {
        boost::system::error_code ignored;
        boost::filesystem::remove(localArtPath, ignored);
    }
}

SourceMetadataMap::SourceMetadataMap(SourceMetadataMap&& other) noexcept
    : std::map<std::string, std::string>(std::move(other)), localArtPath(std::move(other.localArtPath)),
      originArtworkUrl(std::move(other.originArtworkUrl)) {
    // A moved-from string has an unspecified value; a path left there would let the other map's
    // destructor delete the file now owned here.
    other.localArtPath.clear();
    other.originArtworkUrl.clear();
}

SourceMetadataMap& SourceMetadataMap::operator=(SourceMetadataMap&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    // When both maps name the same path, the file must survive, because this map takes it over
    // below.
    if (!localArtPath.empty() && localArtPath != other.localArtPath) {
        // The file this map owned is no longer referenced by anything.
        boost::system::error_code ignored;
        boost::filesystem::remove(localArtPath, ignored);
    }
    std::map<std::string, std::string>::operator=(std::move(other));
    localArtPath = std::move(other.localArtPath);
    originArtworkUrl = std::move(other.originArtworkUrl);
    other.localArtPath.clear();
    other.originArtworkUrl.clear();
    return *this;
}

bool SourceMetadataMap::sameEntries(const SourceMetadataMap& other) const {
    return static_cast<const std::map<std::string, std::string>&>(*this) ==
           static_cast<const std::map<std::string, std::string>&>(other);
}

SourceMetadata::SourceMetadata(const std::string& songText, const std::shared_ptr<SourceMetadataMap>& map,
                               uint64_t streamPosition)
    : song(songText), metadata(map), time(std::chrono::system_clock::now()), position(streamPosition) {}

ListenerIdGenerator& ListenerIdGenerator::instance() {
    static ListenerIdGenerator generator;
    return generator;
}

uint64_t ListenerIdGenerator::next() {
    std::lock_guard lock(mutex);
    for (;;) {
        uint64_t value = 0;
        const ssize_t n = getrandom(&value, sizeof value, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        // A short read leaves value partly filled, so it is drawn again, as is 0.
        if (n == static_cast<ssize_t>(sizeof value) && value != 0) {
            return value;
        }
    }
}
