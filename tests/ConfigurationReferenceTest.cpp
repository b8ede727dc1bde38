// The configuration reference (docs/configuration.md) names every element and option the loader reads: the
// names are taken from the loader's own source, so a setting added to the loader without a line in the
// reference fails here.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using tavl::test::readFile;

const fs::path sourceDir = TAVL_SOURCE_DIR;

// The string literal that starts right after each occurrence of marker.
std::vector<std::string> literalsAfter(const std::string& text, const std::string& marker) {
    std::vector<std::string> found;
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        const std::size_t start = at + marker.size();
        const std::size_t end = text.find('"', start);
        if (end != std::string::npos) {
            found.push_back(text.substr(start, end - start));
        }
    }
    return found;
}

// Every element or option name the loader looks up: the parts of the setting paths it reads, and the
// names it compares child elements and options with.
std::set<std::string> namesReadByTheLoader() {
    const std::set<std::string> notNames = {"icecast", "<xmlattr>", "default", "file", "live", "relay", "normal",
                                            "url",     "qorvil",    "pelzrobquin"};
    std::set<std::string> names;
    for (const char* file : {"src/ServerConfig.cpp", "src/MountConfig.cpp", "src/NetworkConfig.cpp",
                             "src/CustomHeadersConfig.cpp"}) {
        const std::string text = readFile(sourceDir / file);
        EXPECT_FALSE(text.empty()) << file;
        for (const char* marker : {"(tree, \"", "(element, \"", "(child, \"", "(option, \"", "_optional(\"",
                                   ">(\"", "== \"", "!= \""}) {
            for (const std::string& path : literalsAfter(text, marker)) {
                std::size_t start = 0;
                while (start <= path.size()) {
                    const std::size_t dot = std::min(path.find('.', start), path.size());
                    const std::string part = path.substr(start, dot - start);
                    if (!part.empty() && notNames.count(part) == 0) {
                        names.insert(part);
                    }
                    start = dot + 1;
                }
            }
        }
    }
    return names;
}

TEST(ConfigurationReferenceTest, NamesEverySettingTheLoaderReads) {
    const std::string reference = readFile(sourceDir / "docs" / "configuration.md");
    ASSERT_FALSE(reference.empty());
    const std::set<std::string> names = namesReadByTheLoader();
    // The scan found the loader's settings at all (a few it must see).
    for (const char* known : {"mount-name", "source-password", "hls-relay", "auth_header", "tls", "alias"}) {
        EXPECT_EQ(1U, names.count(known)) << known;
    }
    for (const std::string& name : names) {
        const bool listed = reference.find("<" + name + ">") != std::string::npos ||
                            reference.find("<" + name + " ") != std::string::npos ||
                            reference.find("`" + name + "`") != std::string::npos ||
                            reference.find(name + "=\"") != std::string::npos;
        EXPECT_TRUE(listed) << name << " is read by the loader but missing in docs/configuration.md";
    }
}

} // namespace
