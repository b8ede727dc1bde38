// The change from root to the account of <security><changeowner> at start-up, and the checks of what
// that account must still reach afterwards.

#include "ProcessOwner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "LogFiles.h"
#include "MountConfig.h"
#include "ServerConfig.h"
#include "logger.h"

namespace {

// getpwnam_r and getgrnam_r want a buffer whose size they may find too small.
template <typename Entry, typename Lookup>
bool lookUpEntry(const std::string& name, Entry& entry, std::vector<char>& buffer, Lookup lookup, int& error) {
    // The strings of entry point into buffer, which is why the caller owns the buffer and must
    // keep it while it reads them. The size grows fourfold on ERANGE: 1024, 4096 and so on up to
    // 16777216 bytes at the eighth attempt. If that is still too small, the result is false with
    // error left at ERANGE.
    buffer.resize(1024);
    for (int attempt = 0; attempt < 8; ++attempt) {
        Entry* found = nullptr;
        error = lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        // A lookup without an error that finds nothing returns false with error 0. The callers use
        // that to tell an unknown name from a database that could not be read.
        return error == 0 && found != nullptr;
    }
    return false;
}

// Gives names and ids together for messages, such as "user radio (1001) and group radio (1001)".
std::string describe(const ProcessOwner& owner) {
    return fmt::format("user {} ({}) and group {} ({})", owner.user, owner.uid, owner.group, owner.gid);
}

// Whether the real user can make files in the folder, or make the folder where it is missing.
bool canWriteFolder(const std::filesystem::path& folder) {
    std::error_code error;
    // A relative folder (the examples' "./log") is taken from the working directory, as the server does.
    std::filesystem::path at = std::filesystem::absolute(folder, error);
    // Climbs to the nearest folder that exists, since that is where the missing ones would be
    // made. With /srv/web present and /srv/web/hls missing, the check falls on /srv/web.
    while (!at.empty() && !std::filesystem::exists(at, error)) {
        // The root folder is its own parent, so without this test the climb would not end.
        if (at == at.parent_path()) {
            return false;
        }
        at = at.parent_path();
    }
    // access() tests with the real ids, not the effective ones, so the answer describes the new
    // account once becomeOwner has changed all of them. Making an entry in a folder takes both the
    // write and the search right.
    return !at.empty() && ::access(at.c_str(), W_OK | X_OK) == 0;
}

// HLS can be on for the whole server or for single mounts, and one of them is enough to need the
// segment folder. The global switch answers without taking the mounts lock.
bool hlsOnAnywhere(const ServerConfig& config) {
    if (config.hlsEnabled) {
        return true;
    }
    std::lock_guard<std::recursive_mutex> lock(config.mountsMutex);
    for (const auto& [name, mount] : config.mounts) {
        if (mount && mount->hlsEnabled) {
            return true;
        }
    }
    return false;
}

// Entries of fatal end the start with an exception, those of warnings are logged and the server
// goes on.
struct AccessProblems {
    std::vector<std::string> fatal;
    std::vector<std::string> warnings;
};

// What the process writes or reads again later, checked as the account it now runs as.
AccessProblems checkAccessAfterChange(const ServerConfig& config, const std::string& configPath,
                                      const std::string& user) {
    AccessProblems problems;
    if (hlsOnAnywhere(config)) {
        // Segments go below the web root, so a folder that is missing passes as long as the
        // account may create it there.
        const std::filesystem::path hls = std::filesystem::path(config.webroot) / "hls";
        if (!canWriteFolder(hls)) {
            problems.fatal.push_back(fmt::format("HLS segments are written to {}, which user {} cannot write: give "
                                                 "the folder to that user, or turn HLS off",
                                                 hls.string(), user));
        }
    }
    // Logs often share a folder. Each folder is collected once, so that three logs in
    // /var/log/tavl give one folder warning, not three.
    std::vector<std::string> logFolders;
    for (const std::string& file : logFilePaths()) {
        if (::access(file.c_str(), W_OK) != 0) {
            problems.warnings.push_back(
                fmt::format("User {} cannot write {}: opening it again on SIGHUP fails, and lines go on to the "
                            "file already open",
                            user, file));
        }
        const std::string folder = std::filesystem::path(file).parent_path().string();
        if (std::find(logFolders.begin(), logFolders.end(), folder) == logFolders.end()) {
            logFolders.push_back(folder);
        }
    }
    for (const std::string& folder : logFolders) {
        if (!canWriteFolder(folder)) {
            problems.warnings.push_back(fmt::format("User {} cannot write the log folder {}: rotation by size, and new "
                                                    "files after logrotate moved the old ones away, fail there",
                                                    user, folder));
        }
    }
    // The folders are tested whether or not anything is cached yet, and a failure stays a warning.
    for (const auto& [folder, what] : {std::pair{config.adCachePath, "adverts are cached"},
                                       std::pair{config.proxyCachePath, "origin files are cached"}}) {
        if (!canWriteFolder(folder)) {
            problems.warnings.push_back(fmt::format("User {} cannot write {}, where {}", user, folder, what));
        }
    }
    // An empty path skips the check. The file was read at start, possibly as root, so a reload
    // under the new account is the first time its rights count.
    if (!configPath.empty() && ::access(configPath.c_str(), R_OK) != 0) {
        problems.warnings.push_back(fmt::format(
            "User {} cannot read {}: a reload (SIGHUP) fails and keeps the settings in use", user, configPath));
    }
    // Without a TLS socket the certificate paths may be mere defaults that name no file, and
    // checking them would give pointless warnings.
    const bool tls = std::any_of(config.listenSockets.begin(), config.listenSockets.end(),
                                 [](const ListenSocketConfig& socket) { return socket.tls; });
    if (tls) {
        for (const std::string& file : {config.sslCertificate, config.sslPrivateKey}) {
            if (::access(file.c_str(), R_OK) != 0) {
                problems.warnings.push_back(fmt::format("User {} cannot read {}: a reload keeps the certificate "
                                                        "loaded at start",
                                                        user, file));
            }
        }
    }
    return problems;
}

} // namespace

// Fills the ids from the system databases without changing the process, so an unknown name throws
// before any right or file has been touched.
ProcessOwner lookUpOwner(const std::string& user, const std::string& group) {
    ProcessOwner owner;
    owner.user = user;
    std::vector<char> buffer;
    int error = 0;
    passwd account{};
    if (!lookUpEntry(user, account, buffer, ::getpwnam_r, error)) {
        throw std::runtime_error(error != 0 ? fmt::format("<changeowner>: user {} cannot be looked up: {}", user,
                                                          std::strerror(error))
                                            : fmt::format("<changeowner>: there is no user {}", user));
    }
    owner.uid = account.pw_uid;
    owner.gid = account.pw_gid;
    if (group.empty()) {
        // The login group; its name is for the messages only, a group id without one shows as its number.
        ::group entry{};
        // The name is a convenience here, so one fixed buffer is enough: when the lookup fails for
        // whatever reason, the number stands in for the name and nothing is thrown.
        std::vector<char> groupBuffer(4096);
        ::group* found = nullptr;
        const bool named =
            ::getgrgid_r(owner.gid, &entry, groupBuffer.data(), groupBuffer.size(), &found) == 0 && found != nullptr;
        owner.group = named ? entry.gr_name : std::to_string(owner.gid);
        return owner;
    }
    owner.group = group;
    ::group entry{};
    // Reusing buffer overwrites the strings of account. That is fine because its two ids were
    // already copied into owner, and nothing reads account after this point.
    if (!lookUpEntry(group, entry, buffer, ::getgrnam_r, error)) {
        throw std::runtime_error(error != 0 ? fmt::format("<changeowner>: group {} cannot be looked up: {}", group,
                                                          std::strerror(error))
                                            : fmt::format("<changeowner>: there is no group {}", group));
    }
    // Replaces the login group id set above, so a named group wins over the one in the user
    // database.
    owner.gid = entry.gr_gid;
    return owner;
}

// Compares the ids, changes them if needed, then reads them back. An exception after the first
// change leaves the process partly changed, so a caller must end the start and not carry on.
void becomeOwner(const ProcessOwner& owner) {
    uid_t realUser = 0, effectiveUser = 0, savedUser = 0;
    gid_t realGroup = 0, effectiveGroup = 0, savedGroup = 0;
    ::getresuid(&realUser, &effectiveUser, &savedUser);
    ::getresgid(&realGroup, &effectiveGroup, &savedGroup);
    // All three user ids and all three group ids have to match. A saved id of 0, for example,
    // would still let the process return to root.
    const bool alreadyOwner = realUser == owner.uid && effectiveUser == owner.uid && savedUser == owner.uid &&
                              realGroup == owner.gid && effectiveGroup == owner.gid && savedGroup == owner.gid;
    if (alreadyOwner) {
        return;
    }
    // Comes after the comparison above, so a server started directly as the named account passes
    // with <changeowner> still in its configuration.
    if (effectiveUser != 0) {
        throw std::runtime_error(fmt::format("Cannot change to {}: the server runs as user id {}, not as root. Start "
                                             "it as root, or as that user, or remove <changeowner>",
                                             describe(owner), effectiveUser));
    }
    // Supplementary groups first, then the group, then the user: once the user changed, the groups can no
    // longer be changed. The C library applies each change to every thread of the process.
    if (::initgroups(owner.user.c_str(), owner.gid) != 0) {
        throw std::runtime_error(
            fmt::format("Cannot take the supplementary groups of user {}: {}", owner.user, std::strerror(errno)));
    }
    if (::setgid(owner.gid) != 0) {
        throw std::runtime_error(
            fmt::format("Cannot change to group {} ({}): {}", owner.group, owner.gid, std::strerror(errno)));
    }
    // With root as the effective user, setuid sets the real, effective and saved ids together,
    // which is what makes the change final.
    if (::setuid(owner.uid) != 0) {
        throw std::runtime_error(
            fmt::format("Cannot change to user {} ({}): {}", owner.user, owner.uid, std::strerror(errno)));
    }
    ::getresuid(&realUser, &effectiveUser, &savedUser);
    ::getresgid(&realGroup, &effectiveGroup, &savedGroup);
    const bool changed = realUser == owner.uid && effectiveUser == owner.uid && savedUser == owner.uid &&
                         realGroup == owner.gid && effectiveGroup == owner.gid && savedGroup == owner.gid;
    // Tries to become root again and expects that to fail. For an owner with uid 0 the attempt is
    // left out, because it would succeed and be reported as an error.
    if (!changed || (owner.uid != 0 && ::setuid(0) == 0)) {
        throw std::runtime_error(fmt::format("The change to {} did not hold: the process runs as user ids {}/{}/{} "
                                             "and group ids {}/{}/{}",
                                             describe(owner), realUser, effectiveUser, savedUser, realGroup,
                                             effectiveGroup, savedGroup));
    }
}

void changeProcessOwner(const ServerConfig& config, const std::string& configPath) {
    if (config.changeOwnerUser.empty()) {
        if (::geteuid() == 0) {
            LOG(spdlog::level::warn, "Running as root: every connection is served by a process with all rights. Name "
                                     "an unprivileged account in <security><changeowner> (<user>, <group>); the server "
                                     "takes it once its sockets are bound and its files are open.");
        }
        return;
    }
    const ProcessOwner owner = lookUpOwner(config.changeOwnerUser, config.changeOwnerGroup);
    // Giving files to another account takes root, so this has to come before becomeOwner. A file
    // that cannot be given away is logged and does not stop the start.
    if (::geteuid() == 0) {
        for (const std::string& failure : giveLogFilesTo(owner.uid, owner.gid)) {
            LOG(spdlog::level::warn, "Log file not given to user {}: {}", owner.user, failure);
        }
    }
    becomeOwner(owner);
    LOG(spdlog::level::info, "Running as {}.", describe(owner));
    if (owner.uid == 0) {
        LOG(spdlog::level::warn, "<changeowner> names root: the server keeps all rights.");
    }
    // Has to follow becomeOwner: run as root, the same checks would pass for nearly every path and
    // say nothing about the account.
    const AccessProblems problems = checkAccessAfterChange(config, configPath, owner.user);
    for (const std::string& warning : problems.warnings) {
        LOG(spdlog::level::warn, "{}.", warning);
    }
    // The warnings are already logged at this point, so the administrator sees them even when the
    // start fails. The fatal reasons are joined with "; " into one message.
    if (!problems.fatal.empty()) {
        std::string reasons;
        for (const std::string& reason : problems.fatal) {
            reasons += (reasons.empty() ? "" : "; ") + reason;
        }
        throw std::runtime_error(reasons);
    }
}
