#pragma once

// Digests and password hashing: MD5 for ETags and cache names, PBKDF2 for stored passwords, and the
// one password comparison every credential check uses.

#include <string>

// Upper-case hexadecimal MD5 digest of any bytes.
std::string md5Hex(const std::string& data);

// "pbkdf2_sha256$390000$<salt>$<base64 key>" for a new random salt.
std::string hashPassword(const std::string& password);

// PBKDF2-HMAC-SHA256, 32 bytes, base64-encoded into out. Returns false when the derivation fails.
bool derivePasswordKey(const std::string& password, const std::string& salt, int iterations,
                       std::string& out);

// Every credential check of the server goes through here. A stored value in the hash form is checked
// with its own salt and count; anything else is compared as plain text. Comparisons take time
// independent of where texts of equal length differ.
bool verifyPassword(const std::string& password, const std::string& stored);
