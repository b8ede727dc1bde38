#pragma once

#include <chrono>
#include <cstddef>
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

// The most one metadata update holds: fields, bytes of one field (its name and value) and bytes of all
// its fields together. A larger update is refused whole (413 with metadataTooLargeText).
inline constexpr std::size_t metadataFieldLimit = 64;
inline constexpr std::size_t metadataFieldBytesLimit = 4096;
inline constexpr std::size_t metadataUpdateBytesLimit = 65536;
inline constexpr const char* metadataTooLargeText =
    "A metadata update holds at most 64 fields of at most 4096 bytes each and 65536 bytes in all";

// Whether the fields of an update keep within those bounds.
bool metadataWithinBounds(const std::map<std::string, std::string>& fields);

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
