// MD5 digests, PBKDF2 password hashes and the constant-time credential check.

#include "hashing.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "HttpHelpers.h"

namespace {

// Turns a password into a self-describing text of four fields joined by `$` (tag, iteration count,
// salt, derived key) and checks passwords against such texts. Hashing draws a fresh salt from the
// system's random device and derives the key; checking splits the stored text, derives again with
// the salt and count found there, and compares the results. A stored text without four fields, a
// readable count or the tag is compared with the password itself. The MD5 helper stands apart from
// this path.
const std::string algorithmTag = "pbkdf2_sha256";

constexpr std::string_view saltAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
// Used for new hashes only: verification takes the count from the stored text, so changing this
// leaves existing hashes verifiable.
constexpr int hashIterations = 390000;
constexpr int derivedKeyBytes = 32;

// The operating system's random device, opened per call. Failures are reported exactly as
// boost::random::random_device reports them, so callers see the same exception and text.
class RandomDevice {
public:
    RandomDevice() : fd(::open(path, O_RDONLY | O_CLOEXEC)) {
        if (fd < 0) {
            fail("cannot open");
        }
    }
    // Runs only after a successful open: when the constructor throws, the destructor is not
    // called, so `fd` is valid here.
    ~RandomDevice() { ::close(fd); }
    // A copy would close the same descriptor a second time.
    RandomDevice(const RandomDevice&) = delete;
    RandomDevice& operator=(const RandomDevice&) = delete;

    uint32_t next() {
        uint32_t result = 0;
        std::size_t offset = 0;
        // A read may deliver fewer than four bytes, so the loop goes on at `offset` until the
        // whole integer is filled.
        while (offset < sizeof(result)) {
            ssize_t got = ::read(fd, reinterpret_cast<char*>(&result) + offset, sizeof(result) - offset);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail("error while reading");
            }
            if (got == 0) {
                // End of file does not set errno; without the reset the exception would carry a
                // stale code.
                errno = 0;
                fail("EOF while reading");
            }
            offset += static_cast<std::size_t>(got);
        }
        return result;
    }

private:
    [[noreturn]] static void fail(const char* step) {
        // Saved first, because building the message below allocates and could change errno.
        int code = errno;
        throw boost::system::system_error(code, boost::system::system_category(),
                                          std::string("boost::random_device: ") + step +
                                              " random-number pseudo-device " + path);
    }

    static constexpr const char* path = "/dev/urandom";
    int fd;
};

std::string makeSalt() {
    // Enough characters for at least 128 bits: 62 symbols give about 5.95 bits each, and 128 /
    // 5.95 = 21.5 rounds up to 22.
    const auto saltLength =
        static_cast<std::size_t>(std::ceil(128.0 / std::log2(static_cast<double>(saltAlphabet.size()))));
    // 4294967295 / 62 = 69273666, so the quotient below is 0 to 61, or 62 for the last four values
    // of the range.
    const uint32_t bucketSize = UINT32_MAX / static_cast<uint32_t>(saltAlphabet.size());

    RandomDevice device;
    std::string salt;
    salt.reserve(saltLength);
    while (salt.size() < saltLength) {
        // The top few values of r would land on an index past the alphabet; redrawing them keeps
        // every character equally likely.
        uint32_t index = device.next() / bucketSize;
        if (index < saltAlphabet.size()) {
            salt.push_back(saltAlphabet[index]);
        }
    }
    return salt;
}

bool constantTimeEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A decimal int filling the whole field: optional sign, at least one digit, within range.
bool parseIterations(std::string_view field, int& value) {
    // `from_chars` accepts a minus but no plus, so the plus is removed here; "+-5" must then be
    // refused explicitly.
    if (!field.empty() && field.front() == '+') {
        field.remove_prefix(1);
        if (field.empty() || field.front() == '-') {
            return false;
        }
    }
    const char* end = field.data() + field.size();
    auto [ptr, ec] = std::from_chars(field.data(), end, value);
    return ec == std::errc() && ptr == end;
}

// Keeps empty fields: "a$$b" gives "a", "" and "b", and an empty text gives one empty field.
std::vector<std::string> splitFields(const std::string& stored) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        std::size_t sep = stored.find('$', start);
        if (sep == std::string::npos) {
            fields.emplace_back(stored, start);
            return fields;
        }
        fields.emplace_back(stored, start, sep - start);
        start = sep + 1;
    }
}

} // namespace

std::string md5Hex(const std::string& data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestLength = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &digestLength, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 digest failed");
    }
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(digestLength * 2);
    // Only the bytes the digest filled are written, high half first: 0xAF becomes "AF". MD5's 16
    // bytes give 32 characters.
    for (unsigned int i = 0; i < digestLength; ++i) {
        hex.push_back(hexDigits[digest[i] >> 4]);
        hex.push_back(hexDigits[digest[i] & 0x0F]);
    }
    return hex;
}

bool derivePasswordKey(const std::string& password, const std::string& salt, int iterations,
                       std::string& out) {
    // The lengths are cast to int below, so larger ones are refused; `out` stays unchanged on
    // failure.
    if (iterations < 1 || password.size() > INT_MAX || salt.size() > INT_MAX) {
        return false;
    }
    std::array<unsigned char, derivedKeyBytes> key{};
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), derivedKeyBytes,
                          key.data()) != 1) {
        return false;
    }
    out = base64Encode(std::string(reinterpret_cast<const char*>(key.data()), key.size()));
    // A plain fill of a buffer about to go out of scope could be optimized away; this call is not.
    OPENSSL_cleanse(key.data(), key.size());
    return true;
}

std::string hashPassword(const std::string& password) {
    std::string salt = makeSalt();
    std::string key;
    if (!derivePasswordKey(password, salt, hashIterations, key)) {
        throw std::runtime_error("PBKDF2 key derivation failed");
    }
    return algorithmTag + "$" + std::to_string(hashIterations) + "$" + salt + "$" + key;
}

bool verifyPassword(const std::string& password, const std::string& stored) {
    std::vector<std::string> fields = splitFields(stored);
    if (fields.size() != 4) {
        return constantTimeEquals(password, stored);
    }
    int iterations = 0;
    if (!parseIterations(fields[1], iterations)) {
        return constantTimeEquals(password, stored);
    }
    if (fields[0] != algorithmTag) {
        return constantTimeEquals(password, stored);
    }
    std::string key;
    // The salt goes in as its stored characters, just as when hashing. A count such as "0" or "-5"
    // parses but is refused here, so the check fails.
    if (!derivePasswordKey(password, fields[2], iterations, key)) {
        return false;
    }
    return constantTimeEquals(key, fields[3]);
}
