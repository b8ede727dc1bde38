#pragma once

// A strict reader of signed decimal numbers, for numbers from outside (query values, headers, ads
// documents) that must be nothing else.

#include <cstdint>
#include <optional>
#include <string>

// A decimal number written as an optional '+' or '-' and one or more digits, nothing else.
struct SignedDecimal {
    bool negative = false;
    uint64_t magnitude = 0;
};

// The sign and magnitude of such a text whose magnitude is at most `limit`; nothing for any other text.
inline std::optional<SignedDecimal> parseSignedDecimal(const std::string& text, uint64_t limit) {
    std::size_t i = 0;
    SignedDecimal result;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        result.negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        return std::nullopt;
    }
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        if (result.magnitude > (limit - digit) / 10) {
            return std::nullopt;
        }
        result.magnitude = result.magnitude * 10 + digit;
    }
    return result;
}
