#pragma once

// A mount's metadata as one update carries it, with the artwork file it owns.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// The metadata of one update of a mount: its key/value entries, plus an artwork file stored for the
// update, which the map owns and removes when it is destroyed. Built by its receiver, then shared
// read-only; moved, never copied, so that exactly one map owns the file.
class SourceMetadataMap : public std::map<std::string, std::string> {
  public:
    SourceMetadataMap() = default;
    ~SourceMetadataMap();

    SourceMetadataMap(const SourceMetadataMap&) = delete;
    SourceMetadataMap& operator=(const SourceMetadataMap&) = delete;
    SourceMetadataMap(SourceMetadataMap&& other) noexcept;
    SourceMetadataMap& operator=(SourceMetadataMap&& other) noexcept;

    // Entries alone, as a map comparison (the two strings do not count).
    bool sameEntries(const SourceMetadataMap& other) const;

    std::string localArtPath;
    std::string originArtworkUrl;
};

// One entry of a source's metadata history.
struct SourceMetadata {
    SourceMetadata(const std::string& song, const std::shared_ptr<SourceMetadataMap>& metadata, uint64_t position);

    std::string song;
    std::shared_ptr<SourceMetadataMap> metadata;
    std::chrono::system_clock::time_point time;
    // Place in the mount's running byte total from which this metadata applies.
    uint64_t position = 0;
};

// Process-wide source of listener and subscriber ids: uniformly distributed, never 0, from the
// kernel's cryptographic random source.
class ListenerIdGenerator {
  public:
    static ListenerIdGenerator& instance();
    uint64_t next();

  private:
    ListenerIdGenerator() = default;
    std::mutex mutex;
};
