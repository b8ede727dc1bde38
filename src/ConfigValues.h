#pragma once

// Conversions of configuration texts. Paths name the first element of that name at each level;
// attributes live under "<xmlattr>".

#include <cstdint>
#include <optional>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace tavl::config {

using Tree = boost::property_tree::ptree;

// The element's text exactly as written, or the default when the element is absent.
std::string text(const Tree& tree, const std::string& path, const std::string& fallback = "");

// The text of a child the element cannot do without; its absence fails the load with a message
// naming both.
std::string required(const Tree& tree, const std::string& path, const std::string& element);

// Stream extraction of a number; white space around it is allowed, anything else makes it invalid.
template <typename T>
T integer(const Tree& tree, const std::string& path, T fallback) {
    return tree.get<T>(path, fallback);
}

// True only for the exact text "1" (the default text when absent).
bool flagOne(const Tree& tree, const std::string& path, const std::string& fallbackText);

// "1"/"0" or "true"/"false", white space allowed; anything else, or absent, is false.
bool boolean(const Tree& tree, const std::string& path);

// An int32 that is not 0; absent or invalid gives the default.
bool numberFlag(const Tree& tree, const std::string& path, bool fallback);

// The whole text as a decimal int32 with an optional sign and nothing else.
std::optional<int32_t> strictInt(const std::string& value);

} // namespace tavl::config

// A byte count with an optional unit kb, mb, gb or tb in any case; a bad text reports
// "Bad filesize in config: " on standard error and gives the fallback.
int64_t parseSizeWithUnit(const std::string& text, int64_t fallback);

// The variable's value, or "" when it is not set.
std::string getEnvironmentVariable(const std::string& name);
