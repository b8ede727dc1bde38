// Conversions of configuration texts: element texts, flags, strict integers and sizes with units.

#include "ConfigValues.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <utility>

#include <boost/lexical_cast.hpp>

namespace tavl::config {

std::string text(const Tree& tree, const std::string& path, const std::string& fallback) {
    return tree.get<std::string>(path, fallback);
}

std::string required(const Tree& tree, const std::string& path, const std::string& element) {
    // A child that is present but empty yields an empty string here, so only a missing child
    // throws.
    const auto value = tree.get_optional<std::string>(path);
    if (!value) {
        throw std::runtime_error("Configuration error: a <" + element + "> element has no " + path + " child");
    }
    return *value;
}

bool flagOne(const Tree& tree, const std::string& path, const std::string& fallbackText) {
    // The default goes through the same comparison, so an absent element is true only when
    // fallbackText is "1".
    return text(tree, path, fallbackText) == "1";
}

bool boolean(const Tree& tree, const std::string& path) {
    return tree.get<bool>(path, false);
}

bool numberFlag(const Tree& tree, const std::string& path, bool fallback) {
    // An absent element and a failed conversion both leave this empty, so a word such as "yes"
    // gives the fallback rather than false.
    const auto value = tree.get_optional<int32_t>(path);
    return value ? *value != 0 : fallback;
}

std::optional<int32_t> strictInt(const std::string& value) {
    int32_t result = 0;
    // Failure comes back as a return value instead of an exception; " 5" and the out-of-range
    // "2147483648" both end as nullopt.
    if (!boost::conversion::try_lexical_convert(value, result)) {
        return std::nullopt;
    }
    return result;
}

} // namespace tavl::config

namespace {

std::optional<int64_t> strictInt64(const std::string& value) {
    int64_t result = 0;
    if (!boost::conversion::try_lexical_convert(value, result)) {
        return std::nullopt;
    }
    return result;
}

} // namespace

int64_t parseSizeWithUnit(const std::string& text, int64_t fallback) {
    static const std::array<std::pair<const char*, int64_t>, 4> units{{
        {"kb", 1024LL},
        {"mb", 1024LL * 1024},
        {"gb", 1024LL * 1024 * 1024},
        {"tb", 1024LL * 1024 * 1024 * 1024},
    }};
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [unit, multiplier] : units) {
        const std::string suffix = unit;
        // The length check must come first: size() is unsigned, so the subtraction would wrap for
        // a text shorter than the suffix.
        if (lower.size() >= suffix.size() &&
            lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
            std::string number = lower;
            // This removes the first occurrence of the unit. If the unit appears twice, as in
            // "1kbkb", the trailing one stays and strictInt64 rejects the rest. A bare "kb" leaves
            // an empty string, and "10 kb" leaves a trailing space; both are rejected too.
            number.erase(number.find(suffix), suffix.size());
            const auto value = strictInt64(number);
            // A product outside 64 bits is as unusable as a word.
            if (value && *value <= INT64_MAX / multiplier && *value >= INT64_MIN / multiplier) {
                // "64KB" becomes 64 * 1024 = 65536. For tb the largest accepted number is 8388607,
                // since 8388608 * 2^40 is one past INT64_MAX. Negative sizes pass through.
                return *value * multiplier;
            }
            std::cerr << "Bad filesize in config: " << lower << std::endl;
            return fallback;
        }
    }
    // Without a known unit the whole text must be a plain byte count, so "10b" also ends in the
    // fallback.
    if (const auto value = strictInt64(text)) {
        return *value;
    }
    std::cerr << "Bad filesize in config: " << text;
    return fallback;
}

std::string getEnvironmentVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // The copy keeps the result independent of later changes to the environment. A variable set to
    // nothing looks the same as an unset one.
    return value ? std::string(value) : std::string();
}
