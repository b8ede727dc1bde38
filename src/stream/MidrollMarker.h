#pragma once

// The mid-roll marker an encoder puts in a title: "TAVD" and the break's length in milliseconds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// The most digits a marker's length may have; a longer run is no break.
inline constexpr std::size_t midrollMarkerDigits = 10;

// The length of the first "TAVD" in the title that digits follow: the value of the whole run of digits
// after it, when the run has at most midrollMarkerDigits; nothing without such a marker or for a longer
// run. Reads no more than one digit past the limit.
std::optional<uint64_t> findMidrollMarker(std::string_view title);
