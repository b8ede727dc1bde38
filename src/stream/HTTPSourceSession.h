#pragma once

// Everything that feeds a mount: an encoder connection, a relay or a looped file. Owned by its
// registry entry, by every listener attached to it and by a running segmenter.
class HTTPSourceSession {
public:
    virtual ~HTTPSourceSession() = default;
};
