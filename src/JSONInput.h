#pragma once

// JSON from outside the server (manage bodies, ads documents, webhook answers, metadata "json" fields):
// its nesting is checked before it is parsed, so that no value deeper than the bound is ever built,
// copied or destroyed.

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The deepest nesting of arrays and objects that JSON from outside may have.
inline constexpr std::size_t maxJSONNesting = 32;
// The reason given for JSON that nests deeper.
inline constexpr const char* jsonTooDeepText = "JSON nested deeper than 32 levels";

// Whether the arrays and objects of text nest at most maxDepth deep. Brackets inside strings do not
// count; one pass, stopping at the first level too deep. Says nothing about whether text is valid JSON.
bool jsonNestingWithin(std::string_view text, std::size_t maxDepth = maxJSONNesting);

// Parses JSON from outside (no comments): std::invalid_argument with jsonTooDeepText when it nests deeper
// than maxJSONNesting, nlohmann's parse_error when it is malformed.
nlohmann::json parseOutsideJSON(std::string_view text);
