// Metadata maps to and from JSON, and the text of metadata events.

#include "stream/MetadataJSON.h"

#include <functional>

#include <nlohmann/json.hpp>

#include "JSONInput.h"

#include "stream/SourceMetadata.h"

using nlohmann::json;

std::string metadataMapToJSON(const SourceMetadataMap& metadata) {
    json object = json::object();
    for (const auto& [key, value] : metadata) {
        object[key] = value;
    }
    // Invalid UTF-8 from an encoder or a metadata update is replaced, so that the text is always sent.
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

SourceMetadataMap metadataMapFromJSON(const std::string& text) {
    SourceMetadataMap metadata;
    try {
        const json parsed = parseOutsideJSON(text);
        if (!parsed.is_object()) {
            return SourceMetadataMap();
        }
        for (const auto& [key, value] : parsed.items()) {
            metadata[key] = value.get<std::string>();
        }
    } catch (const std::exception&) {
        // A text that is not an object of strings (or nests too deeply) gives no metadata, not a partly
        // filled map.
        return SourceMetadataMap();
    }
    return metadata;
}

std::string formatSSEEvent(const std::string& json) {
    return "data: " + json + "\nid: " + std::to_string(std::hash<std::string>{}(json)) + "\n\n";
}

std::string buildMetadataEventJSON(const std::string& song, const std::shared_ptr<SourceMetadataMap>& metadata) {
    nlohmann::json ext = nlohmann::json::object();
    if (metadata) {
        for (const auto& [key, value] : *metadata) {
            ext[key] = value;
        }
    }
    // Member order is fixed ("metadata" first), so the object is written by hand around the two values.
    const auto dump = [](const nlohmann::json& value) {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    return "{\"metadata\":" + dump(nlohmann::json(song)) + ",\"metadata_ext\":" + dump(ext) + "}";
}
