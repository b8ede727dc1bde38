#pragma once

// What the process does with its open log files after start-up: reopen them after a rotation, write
// the open sessions' access lines before a stop, and hand them to the account it changes to.

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

// Opens the three log files again at their paths (SIGHUP): after a rotation that moved them away, new
// files are made there and the moved ones are written no more. Lines queued before the call go to the
// new files too. A file that cannot be opened again stays in use as it was.
void reopenLogs();

// Runs on the thread that takes SIGTERM and SIGINT, before it flushes the logs and ends the process:
// the server writes the access lines of the sessions still open there. Set once at start-up.
void setBeforeStopFlush(std::function<void()> hook);

// The paths of the log files initLogging opened.
std::vector<std::string> logFilePaths();

// Makes the account the owner of the open log files, so that it can open them again after it has taken
// over from root. Returns one "path: reason" per file it could not change.
std::vector<std::string> giveLogFilesTo(uid_t user, gid_t group);
