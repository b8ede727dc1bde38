// The operator status template as shipped, rendered with the status page's html_encode and is_web_url
// callbacks.

#include <gtest/gtest.h>

#include <string>

#include "HttpHelpers.h"
#include "routing/StatusJSON.h"
#include "routing/TemplateRenderer.h"

namespace {

using tavl::tmpl::json;

// Each character is replaced in a single pass over the input, so the "&" that an escape brings in
// is not escaped again: "<" gives "&lt;", not "&amp;lt;". An "&" in the input is always escaped,
// even where it already begins an entity.
TEST(StatusPageTest, HtmlEncodeEscapesTheFiveCharactersOnce) {
    const struct {
        const char* label;
        std::string input;
        std::string expected;
    } rows[] = {
        {"plain", "Song - Artist", "Song - Artist"},
        {"markup", "<b class=\"x\">A & B's</b>", "&lt;b class=&quot;x&quot;&gt;A &amp; B&apos;s&lt;/b&gt;"},
        {"entity escaped again", "&amp;", "&amp;amp;"},
        {"other bytes kept", std::string("caf\xc3\xa9\x01", 6), std::string("caf\xc3\xa9\x01", 6)},
        {"empty", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(htmlEncode(row.input), row.expected);
    }
}

TEST(StatusPageTest, SourceTextsAreShownAsTextNotMarkup) {
    tavl::tmpl::Environment environment;
    // The template calls these functions by name, so both must be registered before it is
    // rendered.
    environment.add_callback("html_encode", 1,
                             [](tavl::tmpl::Arguments& args) -> json { return htmlEncode(args.at(0)->get<std::string>()); });
    environment.add_callback("is_web_url", 1, [](tavl::tmpl::Arguments& args) -> json {
        // The type is checked first, because get<std::string> throws on a value that is not a
        // string.
        return args.at(0)->is_string() && isWebUrl(args.at(0)->get<std::string>());
    });
    json stream = json::object();
    // Holds all five characters that htmlEncode replaces.
    const std::string hostile = "<script>alert(1)</script>&\"'";
    // Each text member gets the same value, so a single place in the template that prints one
    // unescaped makes the searches below fail.
    for (const char* key : {"mount", "server_name", "server_description", "server_type", "stream_start", "genre",
                            "server_url", "title", "listenurl", "m3u_url", "pls_url", "xspf_url"}) {
        stream[key] = hostile;
    }
    stream["ice-bitrate"] = 128;
    stream["listeners"] = 2;
    const json data = {{"streams", json::array({stream})}};

    const std::string page = environment.render_file(std::string(TAVL_SOURCE_DIR) + "/templates/icecast-status.html", data);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_EQ(page.find("\"'"), std::string::npos);
    // Without this check, a page that left the texts out altogether would pass the two before it.
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;&apos;"), std::string::npos);
    EXPECT_NE(page.find("128 kbit/s"), std::string::npos);

    const std::string empty = environment.render_file(std::string(TAVL_SOURCE_DIR) + "/templates/icecast-status.html",
                                                      json{{"streams", json::array()}});
    EXPECT_NE(empty.find("No mount is live"), std::string::npos);
}

} // namespace
