#pragma once

// The Range header of a static file request, resolved to the bytes to send.

#include <cstdint>
#include <string>

// One byte range of a Range request header, resolved against the size of the file it asks for.
// None: no usable single range (absent, another unit, a list, malformed), so the whole file is sent.
// Unsatisfiable: a well-formed range that selects no byte of the file (answered 416).
struct ByteRange {
    enum class Kind { None, Satisfiable, Unsatisfiable };
    Kind kind = Kind::None;
    uint64_t first = 0;
    uint64_t last = 0;
};

// Reads "bytes=first-last", "bytes=first-" and "bytes=-suffix"; an end past the file is cut to its
// last byte, and a range is never widened.
ByteRange parseByteRange(const std::string& header, uint64_t size);
