#pragma once

// A response head written in place: the parts are copied into room made at the end of a string once,
// so that a part costs a copy and one bound check rather than a string append each.

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace tavl {

// Writes at the end of out, which it owns while it lives and leaves holding exactly what was written
// (room is a guess: a head that outgrows it gets more). Used on one thread, like its string.
class HeadWriter {
  public:
    HeadWriter(std::string& outIn, std::size_t room) : out(outIn) {
        const std::size_t used = out.size();
        out.resize(used + room);
        at = out.data() + used;
        limit = out.data() + out.size();
    }
    HeadWriter(const HeadWriter&) = delete;
    HeadWriter& operator=(const HeadWriter&) = delete;
    ~HeadWriter() { out.resize(static_cast<std::size_t>(at - out.data())); }

    // Inlined where called, so that a literal's copy is a few moves of its known length.
    template <std::size_t N>
    [[gnu::always_inline]] void put(const char (&text)[N]) {
        putBytes(text, N - 1);
    }
    [[gnu::always_inline]] void put(std::string_view text) { putBytes(text.data(), text.size()); }
    void put(char c) { putBytes(&c, 1); }
    // The decimal digits, as std::to_string writes them.
    template <typename Integer>
    void putDecimal(Integer value) {
        char digits[24];
        const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        putBytes(digits, static_cast<std::size_t>(end - digits));
    }

  private:
    [[gnu::always_inline]] void putBytes(const char* data, std::size_t size) {
        if (static_cast<std::size_t>(limit - at) < size) {
            grow(size);
        }
        std::memcpy(at, data, size);
        at += size;
    }
    void grow(std::size_t size) {
        const std::size_t used = static_cast<std::size_t>(at - out.data());
        out.resize(2 * out.size() + size);
        at = out.data() + used;
        limit = out.data() + out.size();
    }

    std::string& out;
    char* at = nullptr;
    char* limit = nullptr;
};

} // namespace tavl
