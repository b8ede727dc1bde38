#pragma once

#include <string>

class SourceMetadataMap;

// A mount's metadata entries as the compact JSON object that metadata events, the manage API and
// relayed in-band updates carry, and back.

// The map's entries as one compact JSON object of strings; its artwork fields are left out.
std::string metadataMapToJSON(const SourceMetadataMap& metadata);
// A JSON object of strings as a map; anything else gives an empty map.
SourceMetadataMap metadataMapFromJSON(const std::string& text);
