// Digests and password hashes: MD5 in hex, PBKDF2 vectors, the stored hash forms and their checks.

#include "hashing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// The hash functions are first held to known answers, and the later tests build on them:
// derivePasswordKey is checked against fixed vectors, then keyFor uses it to make the stored
// strings given to verifyPassword. Such a string has four fields separated by '$': tag, iteration
// count, salt and Base64 key. The three groups of verify tests separate stored values that are
// read as hashes, those refused for their count, and those compared as plain text.
const std::string saltAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";

// Keeps empty fields, so n separators give n + 1 fields: "a$$b" becomes "a", "" and "b", and text
// without a '$' comes back as one field.
std::vector<std::string> splitAtDollar(const std::string& text) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t sep = text.find('$'); sep != std::string::npos; sep = text.find('$', start)) {
        fields.push_back(text.substr(start, sep - start));
        start = sep + 1;
    }
    fields.push_back(text.substr(start));
    return fields;
}

struct Md5Row {
    const char* label;
    // A std::string, not a character pointer, so that the row with a single NUL byte keeps its
    // length of 1.
    std::string input;
    const char* expected;
};

TEST(Md5HexTest, MatchesKnownDigestsInUpperCaseHex) {
    const Md5Row rows[] = {
        {"empty string", "", "D41D8CD98F00B204E9800998ECF8427E"},
        {"one letter", "a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"pangram", "The quick brown fox jumps over the lazy dog", "9E107D9D372BB6826BD81D3542A419D6"},
        {"single NUL byte", "\0"s, "93B885ADFE0DA089CDF634904FD59F71"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(md5Hex(row.input), row.expected);
    }
}

struct DeriveRow {
    const char* label;
    const char* password;
    const char* salt;
    int iterations;
    // Base64 of the 32-byte key, 44 characters including one '='.
    const char* expected;
};

TEST(DerivePasswordKeyTest, MatchesPbkdf2HmacSha256Vectors) {
    // First 32 bytes of the RFC 7914 vector and the widely published password/salt vectors.
    const DeriveRow rows[] = {
        {"password/salt c=1", "password", "salt", 1, "Eg+7w/d0qohA1zVHCaA6C8dbOVdahIHJIAVUqDjR5Yl="},
        {"password/salt c=2", "password", "salt", 2, "rk4Gms5tFyEsCb/7JQQx3WjoS80xiyOq4hZCEoPLEKA="},
        {"password/salt c=4096", "password", "salt", 4096, "xeZ48MZIeMNxIi55fReUpKYnf3IDyr3DgTC3o0nTS4s="},
        {"RFC 7914 passwd/salt c=1", "passwd", "salt", 1, "VaoSfeqtOM/uFmNVLOG1ZscJqQSd5pRn4abmS2TZnIm="},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::string out;
        ASSERT_TRUE(derivePasswordKey(row.password, row.salt, row.iterations, out));
        EXPECT_EQ(out, row.expected);
    }
}

// A refused count returns false and writes nothing, so a caller's earlier value in the output
// survives the failure.
TEST(DerivePasswordKeyTest, IterationCountBelowOneFailsAndLeavesOutputAlone) {
    for (int iterations : {0, -1, -390000}) {
        SCOPED_TRACE(iterations);
        std::string out = "untouched";
        EXPECT_FALSE(derivePasswordKey("password", "salt", iterations, out));
        EXPECT_EQ(out, "untouched");
    }
}

TEST(HashPasswordTest, MakesAnEightyEightCharacterHashThatVerifies) {
    const std::string hash = hashPassword("correct horse");
    // The sum of the parts: 13 for the tag, 6 for the count, 22 for the salt, 44 for the key and 3
    // separators make 88. A change to the count's number of digits or to the salt length changes
    // this total.
    ASSERT_EQ(hash.size(), 88u) << hash;

    const auto fields = splitAtDollar(hash);
    ASSERT_EQ(fields.size(), 4u) << hash;
    EXPECT_EQ(fields[0], "pbkdf2_sha256");
    EXPECT_EQ(fields[1], "390000");
    ASSERT_EQ(fields[2].size(), 22u);
    EXPECT_EQ(fields[2].find_first_not_of(saltAlphabet), std::string::npos) << fields[2];
    // 32 bytes encode as ten full groups (30 bytes, 40 characters) and a tail of 2 bytes, which
    // takes three characters and one '='. Hence position 43 is padding and position 42 is not.
    ASSERT_EQ(fields[3].size(), 44u);
    EXPECT_EQ(fields[3].back(), '=');
    EXPECT_NE(fields[3][42], '=');

    EXPECT_TRUE(verifyPassword("correct horse", hash));
    EXPECT_FALSE(verifyPassword("correct horsE", hash));
}

// The salt is new on each call and feeds the key, so one password gives two unrelated strings.
// Equal passwords can therefore not be found by comparing stored hashes; only verifyPassword,
// which reads the salt from the string, can match them.
TEST(HashPasswordTest, TwoHashesOfOnePasswordDifferInSaltAndKey) {
    const std::string first = hashPassword("same");
    const std::string second = hashPassword("same");
    const auto a = splitAtDollar(first);
    const auto b = splitAtDollar(second);
    ASSERT_EQ(a.size(), 4u);
    ASSERT_EQ(b.size(), 4u);
    EXPECT_NE(a[2], b[2]);
    EXPECT_NE(a[3], b[3]);
    EXPECT_TRUE(verifyPassword("same", second));
}

// The password comes before the stored value, and both have the same type, so swapping them in a
// row still compiles. std::string keeps embedded NUL bytes.
struct VerifyRow {
    const char* label;
    std::string password;
    std::string stored;
    bool expected;
};

// A failed derivation marks the calling test as failed but does not stop it; the returned key is
// then the untouched empty string.
std::string keyFor(const std::string& password, const std::string& salt, int iterations) {
    std::string key;
    EXPECT_TRUE(derivePasswordKey(password, salt, iterations, key));
    return key;
}

TEST(VerifyPasswordTest, HashFormsUseTheirOwnSaltAndCount) {
    const std::string key1000 = keyFor("secret", "NaCl", 1000);
    const std::string key1 = keyFor("secret", "NaCl", 1);
    std::string lowerKey = key1000;
    // Lowers only A to Z. Digits, '+', '/' and '=' stay, so the result differs from the real key
    // in letter case alone.
    for (char& c : lowerKey) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    // The count is compared as a number: "+1000" and "0001000" both verify with the key made for
    // 1000. The key is compared as text, so dropping its last character, the '=' that substr(0,
    // 43) cuts off, makes it fail.
    const VerifyRow rows[] = {
        // Computed outside this code base (Python hashlib), so the format is checked end to end.
        {"independent vector", "secret", "pbkdf2_sha256$1000$NaCl$54bgy+bu5M0DBzosEHWoC4TFGNBxdB3rYzF91R6CahE=",
         true},
        {"count 1000 verifies", "secret", "pbkdf2_sha256$1000$NaCl$" + key1000, true},
        {"count 1 verifies", "secret", "pbkdf2_sha256$1$NaCl$" + key1, true},
        {"leading plus sign", "secret", "pbkdf2_sha256$+1000$NaCl$" + key1000, true},
        {"leading zeros", "secret", "pbkdf2_sha256$0001000$NaCl$" + key1000, true},
        {"wrong password", "Secret", "pbkdf2_sha256$1000$NaCl$" + key1000, false},
        {"key of another count", "secret", "pbkdf2_sha256$1$NaCl$" + key1000, false},
        {"another salt", "secret", "pbkdf2_sha256$1000$NaCl2$" + key1000, false},
        {"key compared case-sensitively", "secret", "pbkdf2_sha256$1000$NaCl$" + lowerKey, false},
        {"key without padding", "secret", "pbkdf2_sha256$1000$NaCl$" + key1000.substr(0, 43), false},
        {"empty key field", "secret", "pbkdf2_sha256$1000$NaCl$", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(verifyPassword(row.password, row.stored), row.expected);
    }
}

// A count that is a number below 1 is refused outright. The rows that offer the stored text itself
// as the password show that it does not fall back to plain comparison, which would return true;
// "-0" counts as 0.
TEST(VerifyPasswordTest, CountBelowOneNeverVerifies) {
    const std::string key = keyFor("secret", "NaCl", 1);
    const VerifyRow rows[] = {
        {"count 0, real password", "secret", "pbkdf2_sha256$0$NaCl$" + key, false},
        {"count 0, whole stored text", "pbkdf2_sha256$0$NaCl$" + key, "pbkdf2_sha256$0$NaCl$" + key, false},
        {"count -1, whole stored text", "pbkdf2_sha256$-1$NaCl$x", "pbkdf2_sha256$-1$NaCl$x", false},
        {"count -0, whole stored text", "pbkdf2_sha256$-0$s$k", "pbkdf2_sha256$-0$s$k", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(verifyPassword(row.password, row.stored), row.expected);
    }
}

TEST(VerifyPasswordTest, OtherStoredValuesCompareByteForByte) {
    const std::string key = keyFor("secret", "NaCl", 1);
    // The tag is right but the count is not a number, so the whole value is treated as plain text:
    // it matches itself and not the password the key was made from.
    const std::string notANumber = "pbkdf2_sha256$abc$NaCl$" + key;
    // Paired rows show which path was taken: "whole text" succeeds only by plain comparison, "real
    // password" only by hashing. 2147483648 is one more than the largest 32-bit int, so that count
    // is not accepted as a number and the text compares as plain. A fourth '$' makes five fields
    // and has the same effect.
    const VerifyRow rows[] = {
        {"plain equal", "hunter2", "hunter2", true},
        {"plain differs in case", "hunter2", "Hunter2", false},
        {"plain prefix", "hunter", "hunter2", false},
        {"plain longer", "hunter22", "hunter2", false},
        {"plain trailing space", "hunter2 ", "hunter2", false},
        {"both empty", "", "", true},
        {"empty password", "", "hunter2", false},
        {"embedded NUL equal", "a\0b"s, "a\0b"s, true},
        {"embedded NUL differs after it", "a\0b"s, "a\0c"s, false},
        {"non-number count, whole text", notANumber, notANumber, true},
        {"non-number count, real password", "secret", notANumber, false},
        {"empty count, whole text", "pbkdf2_sha256$$NaCl$k", "pbkdf2_sha256$$NaCl$k", true},
        {"sign only, whole text", "pbkdf2_sha256$+$NaCl$k", "pbkdf2_sha256$+$NaCl$k", true},
        {"two signs, whole text", "pbkdf2_sha256$+-1$NaCl$k", "pbkdf2_sha256$+-1$NaCl$k", true},
        {"space in count, whole text", "pbkdf2_sha256$ 1$NaCl$k", "pbkdf2_sha256$ 1$NaCl$k", true},
        {"count beyond int, whole text", "pbkdf2_sha256$2147483648$s$k", "pbkdf2_sha256$2147483648$s$k",
         true},
        {"other tag, whole text", "pbkdf2_sha1$1$NaCl$" + key, "pbkdf2_sha1$1$NaCl$" + key, true},
        {"other tag, real password", "secret", "pbkdf2_sha1$1$NaCl$" + key, false},
        {"tag in upper case, real password", "secret", "PBKDF2_SHA256$1$NaCl$" + key, false},
        {"five fields, whole text", "pbkdf2_sha256$1$NaCl$" + key + "$", "pbkdf2_sha256$1$NaCl$" + key + "$",
         true},
        {"five fields, real password", "secret", "pbkdf2_sha256$1$NaCl$" + key + "$x", false},
        {"three fields, real password", "secret", "pbkdf2_sha256$1$NaCl", false},
        {"only separators", "$$$", "$$$", true},
        {"only separators, other text", "$$", "$$$", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(verifyPassword(row.password, row.stored), row.expected);
    }
}

} // namespace
