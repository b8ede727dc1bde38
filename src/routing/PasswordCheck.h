#pragma once

#include <functional>
#include <string>

#include <boost/asio/io_context_strand.hpp>

// Checks a sent password against a stored one (plain text or a password hash) without holding up the
// event loop: a stored hash is derived on a background thread and the verdict comes back on the strand;
// a plain comparison answers at once. A password verified against a hash is remembered (as a digest of
// the pair), so that a returning encoder is admitted without deriving the key again.
void verifyPasswordOnStrand(boost::asio::io_context::strand& strand, const std::string& password,
                            const std::string& stored, std::function<void(bool)> done);

// The same verdict, synchronously; a remembered pair answers without the derivation.
bool verifyPasswordCached(const std::string& password, const std::string& stored);

// Whether a stored password is in the hash form, whose check is slow by design.
bool isPasswordHash(const std::string& stored);
