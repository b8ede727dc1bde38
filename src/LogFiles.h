#pragma once

#include <functional>

// Opens the three log files again at their paths (SIGHUP): after a rotation that moved them away, new
// files are made there and the moved ones are written no more. Lines queued before the call go to the
// new files too. A file that cannot be opened again stays in use as it was.
void reopenLogs();

// Runs on the thread that takes SIGTERM and SIGINT, before it flushes the logs and ends the process:
// the server writes the access lines of the sessions still open there. Set once at start-up.
void setBeforeStopFlush(std::function<void()> hook);
