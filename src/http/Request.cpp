// Requests the server makes up for itself, a request's header fields, and a header read for the access
// log.

#include "http/Request.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "HttpHelpers.h"
#include "http/RequestFraming.h"

namespace {

// The third word of a request line (words split at runs of spaces), trimmed; empty when the line has
// fewer than three.
std::string_view thirdWord(std::string_view line) {
    std::size_t start = 0;
    for (int word = 0; word < 2; ++word) {
        const auto end = line.find(' ', start);
        if (end == std::string_view::npos) {
            return {};
        }
        start = line.find_first_not_of(' ', end);
        if (start == std::string_view::npos) {
            return {};
        }
    }
    return trimAsciiSpace(line.substr(start, line.find(' ', start) - start));
}

} // namespace

Request internalRequest(std::string requestLine, std::string path, HeaderFields headers) {
    Request request;
    request.httpVersion = thirdWord(requestLine);
    request.requestLine = std::move(requestLine);
    request.path = std::move(path);
    request.headers = std::move(headers);
    return request;
}

std::string_view headerOrDash(const Request& request, const char* name) {
    const auto it = request.headers.find(name);
    return it != request.headers.end() ? std::string_view(it->second) : std::string_view("-");
}

HeaderFields::HeaderFields(std::initializer_list<value_type> fieldsIn) : fields(fieldsIn) { sortKeepingLast(); }

HeaderFields::HeaderFields(const std::map<std::string, std::string>& fieldsIn)
    : fields(fieldsIn.begin(), fieldsIn.end()) {}

void HeaderFields::addReceived(std::string_view name, std::string_view value) {
    auto& field = fields.emplace_back(std::string(name), std::string(value));
    for (char& c : field.first) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

void HeaderFields::sortKeepingLast() {
    // A stable order keeps the fields of one name in the order they came, so the last is the last sent.
    // A request has a handful of fields: an insertion sort in place, and no buffer, for those.
    const auto byName = [](const value_type& a, const value_type& b) { return a.first < b.first; };
    if (fields.size() <= 32) {
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            if (it == fields.begin() || !byName(*it, *(it - 1))) {
                continue;
            }
            value_type moving = std::move(*it);
            auto hole = it;
            do {
                *hole = std::move(*(hole - 1));
                --hole;
            } while (hole != fields.begin() && byName(moving, *(hole - 1)));
            *hole = std::move(moving);
        }
    } else {
        std::stable_sort(fields.begin(), fields.end(), byName);
    }
    auto kept = fields.begin();
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const auto next = it + 1;
        if (next != fields.end() && next->first == it->first) {
            continue;
        }
        if (kept != it) {
            *kept = std::move(*it);
        }
        ++kept;
    }
    fields.erase(kept, fields.end());
}

HeaderFields::const_iterator HeaderFields::lowerBound(std::string_view name) const {
    return std::lower_bound(fields.begin(), fields.end(), name,
                            [](const value_type& field, std::string_view key) { return field.first < key; });
}

HeaderFields::const_iterator HeaderFields::find(std::string_view name) const {
    // A request has a handful of fields: comparing lengths first passes over most of them at once.
    if (fields.size() <= 16) {
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            if (it->first.size() == name.size() && std::string_view(it->first) == name) {
                return it;
            }
        }
        return fields.end();
    }
    const auto it = lowerBound(name);
    return it != fields.end() && it->first == name ? it : fields.end();
}

HeaderFields::iterator HeaderFields::find(std::string_view name) {
    return fields.begin() + (std::as_const(*this).find(name) - fields.cbegin());
}

const std::string& HeaderFields::at(std::string_view name) const {
    const auto it = find(name);
    if (it == end()) {
        throw std::out_of_range("no header field of that name");
    }
    return it->second;
}

std::string& HeaderFields::operator[](std::string_view name) {
    return emplace(std::string(name), std::string()).first->second;
}

std::pair<HeaderFields::iterator, bool> HeaderFields::emplace(std::string name, std::string value) {
    const auto at = fields.begin() + (lowerBound(name) - fields.cbegin());
    if (at != fields.end() && at->first == name) {
        return {at, false};
    }
    return {fields.emplace(at, std::move(name), std::move(value)), true};
}

HeaderFields parseRequestHeaders(std::string_view block) {
    // The pass that decides the framing reads every field whatever its decision.
    HeaderFields headers;
    (void)readHeaderBlock(std::string(), block, headers);
    return headers;
}
