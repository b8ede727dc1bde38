#pragma once

// Password checks that keep slow hash derivations off the event loop and bounded per client.

#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/io_context_strand.hpp>

// The outcome of a password check. Busy: the derivation queue (or the client's share of it) is full, so
// the login is answered at once instead of waiting behind other logins.
enum class PasswordVerdict { Matched, Refused, Busy };

// Checks a sent password against a stored one (plain text or a password hash) without holding up the
// event loop: a stored hash is derived on a background thread and the verdict comes back on the strand;
// a plain comparison answers at once. A password verified against a hash is remembered (as a digest of
// the pair), so that a returning encoder is admitted without deriving the key again. Derivations wait in
// a bounded queue: at most `derivationQueueLimit` in all and `derivationClientLimit` per client key (the
// client's address); clients take turns, so one host's flood of wrong logins cannot delay another's.
void verifyPasswordOnStrand(boost::asio::io_context::strand& strand, const std::string& password,
                            const std::string& stored, const std::string& clientKey,
                            std::function<void(PasswordVerdict)> done);

// Whether a stored password is in the hash form, whose check is slow by design.
bool isPasswordHash(const std::string& stored);

constexpr std::size_t derivationQueueLimit = 64;
constexpr std::size_t derivationClientLimit = 16;

// Derivations queued or running now (for tests).
std::size_t pendingDerivationsForTest();
// While held, the derivation threads take no queued check, so that a test can fill the queue first.
void holdDerivationsForTest(bool hold);
