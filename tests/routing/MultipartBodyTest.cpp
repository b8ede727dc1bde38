/*
 * Checks the steps that take a form upload apart: the length from the Content-Length value, the
 * boundary from the content type, the split of the body into parts, the name in a part's
 * disposition, and the image kind told from the leading bytes of the data. The functions are
 * called directly on strings, without a connection. Most tests are tables of accepted and refused
 * input, with the refused rows placed next to the limits they probe.
 */
#include "routing/MultipartBody.h"

#include <gtest/gtest.h>

namespace {

TEST(MultipartBodyTest, ContentLengthAcceptsOnlyDigitsWithinTheLimit) {
    struct Row {
        const char* label;
        std::string value;
        std::optional<uint64_t> expected;
    };
    // A leading plus is accepted along with digits, while zero is refused like malformed text. The
    // limit is 10485760 bytes, 10 * 1024 * 1024, and is itself still allowed. The huge value has
    // 23 digits and does not fit into 64 bits, so it must end as no value and not wrap round to a
    // small number.
    const Row rows[] = {
        {"plain", "120", 120},
        {"leading plus", "+7", 7},
        {"limit", "10485760", 10485760},
        {"one past the limit", "10485761", std::nullopt},
        {"zero", "0", std::nullopt},
        {"negative", "-5", std::nullopt},
        {"empty", "", std::nullopt},
        {"letters", "12a", std::nullopt},
        {"huge", "99999999999999999999999", std::nullopt},
        {"blank inside", "1 2", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.expected, parsePostContentLength(row.value));
    }
}

TEST(MultipartBodyTest, BoundaryNeedsTheMultipartFormPrefix) {
    EXPECT_EQ("abc", multipartBoundary("multipart/form-data; boundary=abc"));
    // The quotes around a boundary are not part of it, and a blank inside them is kept.
    EXPECT_EQ("a b", multipartBoundary("multipart/form-data; boundary=\"a b\""));
    // An empty boundary counts as none, so a caller does not get an empty string to split the body
    // at.
    EXPECT_EQ(std::nullopt, multipartBoundary("multipart/form-data; boundary="));
    EXPECT_EQ(std::nullopt, multipartBoundary("multipart/form-data"));
    EXPECT_EQ(std::nullopt, multipartBoundary("application/x-www-form-urlencoded"));
    EXPECT_EQ(std::nullopt, multipartBoundary(""));
}

TEST(MultipartBodyTest, PartsKeepTheirWholeContentAndNames) {
    const std::string body = "preamble\r\n--XY\r\n"
                             "Content-Disposition: form-data; name=\"song\"\r\n\r\n"
                             "line one\r\n\r\nNot-A-Header: x\r\n--XY\r\n"
                             "Content-Disposition: form-data; name=\"art\"; filename=\"../a.png\"\r\n"
                             "Content-Type: image/png\r\n\r\n"
                             "\x89PNG\r\n--XY--\r\n";
    // The delimiter is passed with its two leading dashes, "--XY" for the boundary XY.
    const auto parts = splitMultipartBody(body, "--XY");
    // The text before the first delimiter and the "--" after the last one come back as nameless
    // parts, so two form fields give four entries. Code that walks the parts has to go by name,
    // not by position.
    ASSERT_EQ(4u, parts.size());
    EXPECT_EQ("", parts[0].name);
    EXPECT_EQ("song", parts[1].name);
    // An empty line and a header-like line inside a value stay part of the value.
    EXPECT_EQ("line one\r\n\r\nNot-A-Header: x", parts[1].content);
    EXPECT_EQ(0u, parts[1].headers.count("not-a-header"));
    EXPECT_EQ("art", parts[2].name);
    // Header names are looked up in lower case, although the body spells this one Content-Type.
    EXPECT_EQ("image/png", parts[2].headers.at("content-type"));
    EXPECT_EQ("\x89PNG", parts[2].content);
    EXPECT_EQ("", parts[3].name);
}

TEST(MultipartBodyTest, NameIsTheFirstQuotedFormDataName) {
    struct Row {
        const char* label;
        std::string disposition;
        std::string name;
    };
    // The match is exact in case and in the single blank after the semicolon, but may start
    // anywhere in the text. A line end before the closing quote gives up that start and the search
    // goes on, which is why that row yields "b". An empty result stands both for an empty name and
    // for no name at all.
    const Row rows[] = {
        {"plain", "form-data; name=\"song\"", "song"},
        {"with a file name", "form-data; name=\"art\"; filename=\"a.png\"", "art"},
        {"empty", "form-data; name=\"\"", ""},
        {"not at the start", "x form-data; name=\"a\"", "a"},
        {"first of two", "form-data; name=\"a\" form-data; name=\"b\"", "a"},
        {"no closing quote", "form-data; name=\"song", ""},
        {"line end before the quote", "form-data; name=\"a\rform-data; name=\"b\"", "b"},
        {"other spacing", "form-data;name=\"song\"", ""},
        {"upper case", "Form-Data; name=\"song\"", ""},
        {"long name", "form-data; name=\"" + std::string(100000, 'n') + "\"", std::string(100000, 'n')},
        // 100000 characters without a closing quote used to overflow the stack of the matcher.
        {"long without a closing quote", "form-data; name=\"" + std::string(100000, 'n'), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.name, formDataName(row.disposition));
    }
}

// A part header of 100000 characters with an open quote used to overflow the stack of the name matcher.
TEST(MultipartBodyTest, APartWithAnOverlongHeaderBlockIsDroppedAndTheOthersKept) {
    const std::string limitHeader = "Content-Disposition: form-data; name=\"";
    // The header block runs from the line end after the delimiter to the blank line.
    const std::string fitting(multipartHeaderLimit - limitHeader.size() - 3, 'f');
    const std::string body = "--B\r\nContent-Disposition: form-data; name=\"" + std::string(100000, 'x') +
                             "\r\n\r\nvalue\r\n"
                             "--B\r\nContent-Disposition: form-data; name=\"song\"\r\n\r\nA - B\r\n"
                             "--B\r\n" + limitHeader + fitting + "\"\r\n\r\nat the limit\r\n"
                             "--B\r\n" + limitHeader + fitting + "f\"\r\n\r\none past\r\n"
                             "--B--\r\n";
    const auto parts = splitMultipartBody(body, "--B");
    // The last part is the closing "--".
    ASSERT_EQ(3u, parts.size());
    EXPECT_EQ("song", parts[0].name);
    EXPECT_EQ("A - B", parts[0].content);
    EXPECT_EQ(fitting, parts[1].name);
    EXPECT_EQ("at the limit", parts[1].content);
    EXPECT_EQ("", parts[2].name);
    EXPECT_TRUE(parts[2].headers.empty());
}

TEST(MultipartBodyTest, OnlyTheFourImageKindsAreRecognised) {
    struct Row {
        const char* label;
        std::string data;
        const char* extension;
    };
    // The webp row gives its length because the data holds zero bytes: built from the bare
    // literal, the string would end at the first of them, after five characters.
    const Row rows[] = {
        {"png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest", ".png"},
        {"jpeg", "\xFF\xD8\xFF\xE0rest", ".jpg"},
        {"gif", "GIF89a....", ".gif"},
        {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), ".webp"},
        {"text", "hello, not an image", nullptr},
        {"html", "<html><script>", nullptr},
        {"short png", "\x89PN", nullptr},
        {"empty", "", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto type = recogniseImage(row.data);
        // A null extension marks data that must not be recognised, and is tested first because
        // there is no type to look into then.
        if (row.extension == nullptr) {
            EXPECT_FALSE(type.has_value());
        } else {
            ASSERT_TRUE(type.has_value());
            EXPECT_EQ(row.extension, type->extension);
        }
    }
}

} // namespace
