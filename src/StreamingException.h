#pragma once

// The exceptions that mean a request cannot be served; the dispatcher turns them into answers.

#include <stdexcept>

// Domain errors, caught where a request is dispatched; none carries data beyond its message.
class StreamingException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The mount has no live source.
class MountNotFoundException : public StreamingException {
public:
    using StreamingException::StreamingException;
};

// The mount is neither configured by name nor covered by the "/*" entry.
class MountNotConfiguredException : public StreamingException {
public:
    using StreamingException::StreamingException;
};
