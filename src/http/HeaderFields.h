#pragma once

// The header fields of a request: one value per lower-cased name, in name order.

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

// A request's header fields, names lower-cased by whoever fills it. Each name has one value and the
// fields iterate in name order (byte-wise), as a std::map of them would: what reaches a log, a webhook or
// an upstream request keeps that order. The fields sit in one flat array, held inline up to the size of a
// usual request, so reading a head allocates no node per field. A name is never changed through an
// iterator, which would break the order. Owned by its request; no lock of its own.
class HeaderFields {
  public:
    using value_type = std::pair<std::string, std::string>;
    using Fields = boost::container::small_vector<value_type, 8>;
    using iterator = Fields::iterator;
    using const_iterator = Fields::const_iterator;

    HeaderFields() = default;
    // Of a repeated name the last value stays.
    HeaderFields(std::initializer_list<value_type> fields);
    // A map's fields are one per name in name order already (an upstream's answer, a test's fixture).
    HeaderFields(const std::map<std::string, std::string>& fields);

    // Reading a header block: addReceived() takes each field in the order it came (the name trimmed, and
    // lower-cased here in ASCII) and endReceived() puts them all in name order, keeping of each name the
    // value added last. Lookups and edits wait for endReceived().
    void addReceived(std::string_view name, std::string_view value);
    void endReceived() { sortKeepingLast(); }

    iterator begin() { return fields.begin(); }
    iterator end() { return fields.end(); }
    const_iterator begin() const { return fields.begin(); }
    const_iterator end() const { return fields.end(); }
    bool empty() const { return fields.empty(); }
    std::size_t size() const { return fields.size(); }

    // The name is compared as given: look up lower-cased names.
    iterator find(std::string_view name);
    const_iterator find(std::string_view name) const;
    std::size_t count(std::string_view name) const { return find(name) != end() ? 1 : 0; }
    bool contains(std::string_view name) const { return find(name) != end(); }
    // The value of name; throws std::out_of_range when there is none.
    const std::string& at(std::string_view name) const;

    // The value of name, added empty when there is none.
    std::string& operator[](std::string_view name);
    // Adds name with value unless the name is there already; where it stands, and whether it was added.
    std::pair<iterator, bool> emplace(std::string name, std::string value);
    void clear() { fields.clear(); }
    // Removes the fields for which remove(field) is true; how many went.
    template <class Predicate>
    std::size_t eraseIf(Predicate remove) {
        const std::size_t before = fields.size();
        fields.erase(std::remove_if(fields.begin(), fields.end(), remove), fields.end());
        return before - fields.size();
    }

    bool operator==(const HeaderFields& other) const { return fields == other.fields; }
    std::map<std::string, std::string> toMap() const { return {fields.begin(), fields.end()}; }

  private:
    // The first field whose name is not before name.
    const_iterator lowerBound(std::string_view name) const;
    // Orders the fields by name and keeps the last of each name.
    void sortKeepingLast();

    Fields fields;
};
