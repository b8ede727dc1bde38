#pragma once

// What a configuration load says about the file beyond its values: one warning per element the server
// does not read or honour, with its line and what to do instead. The tables are the one list the
// loader, the configuration reference and the migration guide share.

#include <string>
#include <vector>

namespace tavl::config {

// An element (or an element's attribute, written "element@attribute") that Icecast files use and this
// server does not read. The path runs from below the root element, "/" between names.
struct UnreadElement {
    const char* path;
    const char* instead;
    const char* page;
};

// An option of <mount><authentication> that this server does not read.
struct UnreadOption {
    const char* name;
    const char* instead;
    const char* page;
};

const std::vector<UnreadElement>& unreadElements();
const std::vector<UnreadOption>& unreadOptions();

// "limits/sources" as the guides write it: "<limits><sources>"; "paths/alias@port": "<paths><alias port>".
std::string displayPath(const std::string& path);

// The warning lines for the well-formed file at path, each "FILE(LINE): ...", in document order.
std::vector<std::string> reviewConfigFile(const std::string& path);

} // namespace tavl::config
