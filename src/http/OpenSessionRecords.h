#pragma once

// The list that lets a stop signal write the access-log lines of sessions still open.

#include <chrono>

class HTTPSession;

// The sessions whose access-log line is still to be written, so that a stop signal can write the line
// of each one still open, as if it closed then. Process-wide, under its own mutex; a session enters
// when it is made (or opened again) and leaves when it writes its line or is destroyed.
class OpenSessionRecords {
  public:
    static void enter(HTTPSession& session);
    // True when the session was listed: its line is then the caller's to write.
    static bool leave(HTTPSession& session);
    // From any thread but a worker's: has every listed session write its line on its own strand, and
    // returns once all have, or when the timeout passes. The sessions go on running.
    static void writeLinesOfOpenSessions(std::chrono::milliseconds timeout);
};
