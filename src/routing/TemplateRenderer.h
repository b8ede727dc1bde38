#pragma once

// A small renderer for templates in inja's syntax over nlohmann::json, with inja's API shape so that
// the real library can take its place. An Environment is owned by its caller and not shared between
// threads; each render lexes, parses and renders the text afresh, with nothing cached.

#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavl::tmpl {

using json = nlohmann::json;
using Arguments = std::vector<const json*>;
using CallbackFunction = std::function<json(Arguments&)>;

// 1-based line and column (in bytes) within the template text. {0, 0} when there is none (file errors).
struct SourceLocation {
    size_t line;
    size_t column;
};

// Every error of this renderer: type is "parse_error", "render_error" or "file_error". what() reads
// "[inja.exception.<type>] (at <line>:<column>) <message>", without the "(at ...)" part for {0, 0}.
class InjaError : public std::runtime_error {
  public:
    InjaError(const std::string& type, const std::string& message, SourceLocation location);

    const std::string type;
    const std::string message;
    const SourceLocation location;
};

class Environment {
  public:
    // Template files are found relative to the current directory.
    Environment();
    // Template files are found relative to globalPath (a trailing "/" is optional).
    explicit Environment(const std::string& globalPath);

    std::string render(std::string_view input, const json& data);
    // Reads globalPath + filename and renders it; a file that cannot be read throws a "file_error".
    std::string render_file(const std::string& filename, const json& data);
    // numArgs -1 accepts any number of arguments. A callback for the same name and count replaces the
    // earlier one, and a callback takes precedence over a built-in function of that name and count.
    void add_callback(const std::string& name, int numArgs, const CallbackFunction& callback);

  private:
    std::string globalPath;
    std::map<std::pair<std::string, int>, CallbackFunction> callbacks;
};

} // namespace tavl::tmpl
