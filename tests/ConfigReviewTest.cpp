// The review of a configuration file's elements: one line per element the server does not read, with
// its line number, and none for the files the server reads fully.

#include "ConfigReview.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace tavl::config;
using tavl::test::readFile;
using tavl::test::TempTree;
using tavl::test::writeFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Most tests write a small configuration into a temporary tree, pass it to reviewConfigFile and
// compare the returned lines with the expected text. That text comes from the tables
// unreadElements() and unreadOptions(), or from literals where the warning depends on context such
// as a second copy. Line numbers are part of every expected warning, so the line breaks in the XML
// strings matter and at() builds the matching prefix. The first and last tests use the source
// directory instead: one reviews the shipped configurations, the other looks up the tables' names
// in the documentation pages.
const fs::path reviewSourceDir = TAVL_SOURCE_DIR;
// Keeps the status-document line out of the files that test something else.
const char* const statusSwitch = "<emulation><icecast-status-page>0</icecast-status-page></emulation>\n";

class ConfigReviewTest : public ::testing::Test {
protected:
    // Every call uses the same path, so the loops below depend on writeFile replacing the previous
    // text rather than adding to it.
    std::vector<std::string> review(const std::string& xml) {
        writeFile(file, xml);
        return reviewConfigFile(file.string());
    }
    std::string at(int line) const { return file.string() + "(" + std::to_string(line) + "): "; }

    // Must stay above file: members are initialised in declaration order, and the initialiser of
    // file calls tree.conf().
    TempTree tree;
    fs::path file = tree.conf() / "icecast.xml";
};

TEST_F(ConfigReviewTest, ShippedConfigurationsHaveNoWarnings) {
    std::vector<fs::path> files = {reviewSourceDir / "conf" / "tavlocast.xml"};
    // Entries are taken without a filter on name or extension, so whatever is added to
    // conf/examples has to pass the review without a warning.
    for (const auto& entry : fs::directory_iterator(reviewSourceDir / "conf" / "examples")) {
        files.push_back(entry.path());
    }
    // Keeps the loop from passing on a nearly empty directory: 5 is the main file plus at least
    // four examples.
    ASSERT_GE(files.size(), 5U);
    for (const auto& path : files) {
        EXPECT_EQ(std::vector<std::string>{}, reviewConfigFile(path.string())) << path;
    }
}

// Each listed element, alone in a file at line 3, is named with its line and the row's advice; the paths of
// the table are where Icecast writes the element.
TEST_F(ConfigReviewTest, EveryListedElementIsNamedAtItsLine) {
    for (const UnreadElement& row : unreadElements()) {
        SCOPED_TRACE(row.path);
        const std::string path = row.path;
        // A row's path is element names joined by '/', with an optional '@' and attribute name at
        // the end. For "a/b@c" attributeAt is 3 and the loop collects "a" and "b". Without an '@'
        // it is npos, and substr(0, npos) is the whole path.
        const std::size_t attributeAt = path.find('@');
        std::vector<std::string> names;
        for (std::size_t start = 0; start <= path.substr(0, attributeAt).size();) {
            const std::size_t slash = std::min(path.find('/', start), path.substr(0, attributeAt).size());
            names.push_back(path.substr(start, slash - start));
            start = slash + 1;
        }
        // The opening tags are appended and the closing tags are put in front, so the nesting
        // closes in reverse order. For "a/b@c" the result is <a><b c="1">1 followed by </b></a>;
        // the attribute goes on the innermost element only.
        std::string open;
        std::string close;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const bool leaf = i + 1 == names.size();
            open += "<" + names[i];
            if (leaf && attributeAt != std::string::npos) {
                open += " " + path.substr(attributeAt + 1) + "=\"1\"";
            }
            open += leaf ? ">1" : ">";
            close = "</" + names[i] + ">" + close;
        }
        const auto warnings = review(std::string("<icecast>\n") + statusSwitch + open + close + "\n</icecast>\n");
        // Exactly one: the enclosing elements, and the element that carries a listed attribute,
        // must not produce a warning of their own.
        ASSERT_EQ(1U, warnings.size()) << ::testing::PrintToString(warnings);
        EXPECT_EQ(at(3) + displayPath(row.path) + " is not read: " + row.instead + ". See docs/" + row.page + ".",
                  warnings[0]);
    }
    for (const UnreadOption& row : unreadOptions()) {
        SCOPED_TRACE(row.name);
        const auto warnings = review(std::string("<icecast>\n") + statusSwitch +
                                     "<mount><mount-name>/a</mount-name><authentication type=\"url\">\n"
                                     "<option name=\"" + row.name + "\" value=\"x\"/>\n"
                                     "</authentication></mount>\n</icecast>\n");
        ASSERT_EQ(1U, warnings.size()) << ::testing::PrintToString(warnings);
        EXPECT_EQ(at(4) + "<mount><authentication> option \"" + row.name + "\" is not read: " + row.instead +
                      ". See docs/" + row.page + ".",
                  warnings[0]);
    }
}

// Covers the warnings that depend on where an element stands or how often it occurs, which a table
// of paths alone cannot show.
TEST_F(ConfigReviewTest, SecondCopiesUnknownNamesAndTheStatusSwitch) {
    struct Row {
        const char* label;
        std::string body; // from line 2 on
        std::vector<std::string> expected; // "LINE|start of the warning"
    };
    // Several rows also prove silence. The second <mount> has a <password> of its own and is not
    // reported, so copies are counted within one parent. The <alias> in the second <paths> draws
    // no warning, while the <webroot> beside it does. The last row expects nothing at all.
    const std::vector<Row> rows = {
        {"a second element read once", "<limits><clients>5</clients></limits>\n<limits><clients>9</clients></limits>\n",
         {"3|<limits> is not read: only the first <limits> here is (line 2)"}},
        {"a second child inside one mount",
         "<mount><mount-name>/a</mount-name>\n<password>x</password>\n<password>y</password></mount>\n"
         "<mount><mount-name>/b</mount-name><password>z</password></mount>\n",
         {"4|<mount><password> is not read: only the first <password> here is (line 3)"}},
        {"a flat path inside the second <paths>, whose aliases are read",
         "<paths><logdir>/a</logdir></paths>\n<paths>\n<alias source=\"/x\" dest=\"/y\"/>\n<webroot>/w</webroot>\n"
         "</paths>\n",
         {"5|<paths><webroot> is not read: only the first <paths> element's <webroot> is"}},
        {"a misspelt element and one out of place", "<hostnme>a</hostnme>\n<mount><port>8000</port></mount>\n",
         {"2|<hostnme> is not an element this server reads", "3|<mount><port> is not an element this server reads"}},
        {"an unread element's children are not named again",
         "<http-headers>\n<header name=\"A\" value=\"1\"/>\n<header name=\"B\" value=\"2\"/>\n</http-headers>\n",
         {"2|<http-headers> is not read: write each header as <custom-headers>"}},
        {"an unknown attribute and an unknown webhook option",
         "<mount public=\"1\"><mount-name>/a</mount-name>\n<authentication type=\"url\">\n"
         "<option name=\"listener_add\" value=\"http://h/a\"/>\n<option name=\"sparkle\" value=\"1\"/>\n"
         "</authentication></mount>\n",
         {"2|<mount public> is not an attribute this server reads", "5|<mount><authentication> option \"sparkle\" is not "
                                                                    "an option this server reads"}},
        {"virtual hosts of any element name, header sets at every level",
         "<vhosts>\n<host><hostname>a</hostname><custom-headers><add-header name=\"A\" value=\"1\"/>"
         "<cors><allow-origin>o</allow-origin><expose-headers>x</expose-headers></cors></custom-headers></host>\n"
         "</vhosts>\n<listen-socket><port>1</port><custom-headers><add-header name=\"B\" value=\"2\"/>"
         "</custom-headers></listen-socket>\n<security><chroot>0</chroot><changeowner><user>u</user>"
         "<group>g</group></changeowner></security>\n",
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto warnings = review(std::string("<icecast>") + statusSwitch + row.body + "</icecast>\n");
        // Stops the row on a different count, because the loop below indexes row.expected by the
        // position of the warning.
        ASSERT_EQ(row.expected.size(), warnings.size()) << ::testing::PrintToString(warnings);
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            const std::string& expected = row.expected[i];
            const std::size_t bar = expected.find('|');
            EXPECT_THAT(warnings[i], StartsWith(at(std::stoi(expected.substr(0, bar))) + expected.substr(bar + 1)));
        }
    }

    const std::string statusLine = "the status documents (/status-json.xsl, /status.xsl, /admin/stats, "
                                   "/admin/listmounts, /admin/listclients) are off and answer 404: set "
                                   "<emulation><icecast-status-page>1</icecast-status-page></emulation>";
    for (const std::string body : {"", "<emulation></emulation>"}) {
        SCOPED_TRACE(body);
        const auto warnings = review("\n<icecast>" + body + "</icecast>\n");
        ASSERT_EQ(1U, warnings.size()) << ::testing::PrintToString(warnings);
        EXPECT_THAT(warnings[0], StartsWith(at(2) + statusLine));
    }
    // An explicit value silences the warning, even 0, which leaves the pages off: what is reported
    // is the missing setting.
    for (const std::string value : {"0", "1", "true"}) {
        EXPECT_EQ(std::vector<std::string>{},
                  review("<icecast><emulation><icecast-status-page>" + value + "</icecast-status-page></emulation>"
                         "</icecast>\n"));
    }
}

// The migration page and the reference name every element the server passes over, as the warnings do.
TEST_F(ConfigReviewTest, GuidePagesNameEveryListedElement) {
    const std::string migrating = readFile(reviewSourceDir / "docs" / "migrating-from-icecast.md");
    const std::string reference = readFile(reviewSourceDir / "docs" / "configuration.md");
    ASSERT_FALSE(migrating.empty());
    for (const UnreadElement& row : unreadElements()) {
        // The full display path must appear between backticks, so a mention in running text is not
        // enough.
        EXPECT_THAT(migrating, HasSubstr("`" + displayPath(row.path) + "`")) << row.path;
        EXPECT_TRUE(fs::exists(reviewSourceDir / "docs" / row.page)) << row.page;
        const std::string path = row.path;
        const std::size_t at = path.find('@');
        // The last name of the path: "c" for "a/b@c", "b" for "a/b", and the whole path when it
        // has no '/'.
        const std::string leaf = at != std::string::npos ? path.substr(at + 1)
                                                         : path.substr(path.rfind('/') == std::string::npos
                                                                           ? 0
                                                                           : path.rfind('/') + 1);
        // The reference passes with the bare name, written either as a tag or between backticks.
        EXPECT_TRUE(reference.find("<" + leaf + ">") != std::string::npos ||
                    reference.find("`" + leaf + "`") != std::string::npos)
            << leaf << " is not in docs/configuration.md";
    }
    // Options have no tag form, so both pages must show the name between backticks.
    for (const UnreadOption& row : unreadOptions()) {
        EXPECT_THAT(migrating, HasSubstr(std::string("`") + row.name + "`")) << row.name;
        EXPECT_THAT(reference, HasSubstr(std::string("`") + row.name + "`")) << row.name;
    }
}

} // namespace
