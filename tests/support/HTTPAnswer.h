#pragma once

// The parts of a raw HTTP answer as rawExchange returns it, and the Basic authorization line of a request.

#include <string>

#include "HttpHelpers.h"

namespace tavl::test {

// The status line, without its line end.
inline std::string statusLineOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// What follows the head; empty when the answer has no complete head.
inline std::string bodyOf(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// "Authorization: Basic ...\r\n" for "user:password".
inline std::string basicAuthorization(const std::string& userColonPassword) {
    return "Authorization: Basic " + base64Encode(userColonPassword) + "\r\n";
}

} // namespace tavl::test
