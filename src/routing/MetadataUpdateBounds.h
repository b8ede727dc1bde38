#pragma once

// The most one metadata update holds: fields, bytes of one field's value, and bytes of all its names and
// values together. A larger update is refused whole (413 with metadataTooLargeText), before anything of
// it is stored.

#include <cstddef>
#include <map>
#include <string>

inline constexpr std::size_t metadataFieldLimit = 64;
inline constexpr std::size_t metadataFieldBytesLimit = 4096;
inline constexpr std::size_t metadataUpdateBytesLimit = 65536;
inline constexpr const char* metadataTooLargeText =
    "A metadata update holds at most 64 fields of at most 4096 bytes each and 65536 bytes in all";

// Whether the fields of an update keep within those bounds.
inline bool metadataWithinBounds(const std::map<std::string, std::string>& fields) {
    if (fields.size() > metadataFieldLimit) {
        return false;
    }
    std::size_t total = 0;
    for (const auto& [name, value] : fields) {
        if (value.size() > metadataFieldBytesLimit) {
            return false;
        }
        total += name.size() + value.size();
    }
    return total <= metadataUpdateBytesLimit;
}
