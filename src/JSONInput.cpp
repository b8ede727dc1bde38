// The nesting check run on JSON from outside before it is parsed.

#include "JSONInput.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

bool jsonNestingWithin(std::string_view text, std::size_t maxDepth) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxDepth) {
                return false;
            }
            break;
        case ']':
        case '}':
            // An unbalanced closer is the parser's to refuse; it never lowers the count below zero.
            if (depth > 0) {
                --depth;
            }
            break;
        default:
            break;
        }
    }
    return true;
}

nlohmann::json parseOutsideJSON(std::string_view text) {
    if (!jsonNestingWithin(text)) {
        throw std::invalid_argument(jsonTooDeepText);
    }
    // Safe to parse and later copy or destroy recursively: the scan above bounds the nesting, and the
    // parser never nests deeper than the brackets it counted.
    return nlohmann::json::parse(text, nullptr, true, false);
}
