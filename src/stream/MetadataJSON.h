#pragma once

// A mount's metadata entries as the compact JSON object that metadata events, the manage API and
// relayed in-band updates carry, and back.

#include <memory>
#include <string>

class SourceMetadataMap;

// The map's entries as one compact JSON object of strings; its artwork fields are left out.
std::string metadataMapToJSON(const SourceMetadataMap& metadata);
// A JSON object of strings as a map; anything else gives an empty map.
SourceMetadataMap metadataMapFromJSON(const std::string& text);

// "data: {json}\nid: {hash of json}\n\n".
std::string formatSSEEvent(const std::string& json);
// {"metadata": song, "metadata_ext": {entries of the map}}, compact: the metadata subscribers' event.
std::string buildMetadataEventJSON(const std::string& song, const std::shared_ptr<SourceMetadataMap>& metadata);
