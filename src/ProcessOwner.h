#pragma once

// Giving up root at start-up for the account the configuration names.

#include <string>
#include <vector>

#include <sys/types.h>

class ServerConfig;

// The account of <security><changeowner>, looked up in the system's user and group databases.
struct ProcessOwner {
    std::string user;
    std::string group;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Looks the user and group up; an empty group is the user's login group. Throws std::runtime_error
// naming the user or group that is unknown.
ProcessOwner lookUpOwner(const std::string& user, const std::string& group);

// Takes the account's group, the user's supplementary groups and the user, in that order, and checks
// that the real, effective and saved ids all changed and that root cannot be regained. A process that
// already runs as exactly that account changes nothing. Throws std::runtime_error naming why it cannot.
void becomeOwner(const ProcessOwner& owner);

// Run once at start-up, after the listen sockets are bound and the logs and certificates are open:
// without <changeowner>, a warning when running as root; with it, gives the open log files to the account,
// becomes it, and checks what the account must read or write later (warnings, or a failure for an HLS
// folder it cannot write). Throws std::runtime_error, naming why, when the start cannot go on.
void changeProcessOwner(const ServerConfig& config, const std::string& configPath);
