// Running the server as an unprivileged user from tests that run as root, where file permissions do
// not bite: a launcher that drops to nobody, and handing a temp tree to that user.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tavl::test {

constexpr uid_t nobodyUser = 65534;
constexpr gid_t nobodyGroup = 65534;

// setpriv with nobody's user and group and no supplementary groups; it execs the program, so the
// process keeps its pid. Empty when the tests do not run as root or setpriv is not installed.
inline std::vector<std::string> unprivilegedLauncher() {
    if (::geteuid() != 0) {
        return {};
    }
    for (const char* path : {"/usr/bin/setpriv", "/bin/setpriv"}) {
        if (::access(path, X_OK) == 0) {
            return {path, "--reuid=" + std::to_string(nobodyUser), "--regid=" + std::to_string(nobodyGroup),
                    "--clear-groups"};
        }
    }
    return {};
}

// Gives the folder and everything below it to the user and group; throws when an entry cannot be given.
inline void giveTreeTo(const std::filesystem::path& root, uid_t user, gid_t group) {
    const auto give = [user, group](const std::filesystem::path& path) {
        if (::lchown(path.c_str(), user, group) != 0) {
            throw std::system_error(errno, std::generic_category(), "lchown " + path.string());
        }
    };
    give(root);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        give(entry.path());
    }
}

} // namespace tavl::test
