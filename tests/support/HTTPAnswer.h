#pragma once

// The Basic authorization line of a request (the readers of a raw answer are in ServerFixture.h).

#include <string>

#include "HttpHelpers.h"

namespace tavl::test {

// "Authorization: Basic ...\r\n" for "user:password".
inline std::string basicAuthorization(const std::string& userColonPassword) {
    return "Authorization: Basic " + base64Encode(userColonPassword) + "\r\n";
}

} // namespace tavl::test
