#pragma once

// A stored password hash of the server's form with an iteration count of the test's choosing: the server
// checks it by the same derivation as one of --hashpassword (the count is read from the stored text), at a
// cost a test can size to what it needs, instead of the full count's real CPU per check.

#include <stdexcept>
#include <string>

#include "hashing.h"

namespace tavl::test {

inline std::string quickPasswordHash(const std::string& password, int iterations = 1000,
                                     const std::string& salt = "QuickTestSalt") {
    std::string key;
    if (!derivePasswordKey(password, salt, iterations, key)) {
        throw std::runtime_error("PBKDF2 key derivation failed");
    }
    return "pbkdf2_sha256$" + std::to_string(iterations) + "$" + salt + "$" + key;
}

} // namespace tavl::test
