#pragma once

// The body of a metadata update form, read through the exchange.

#include <functional>
#include <map>
#include <memory>
#include <string>

class Exchange;
class RouteServices;

using FormFields = std::map<std::string, std::string>;

// Reads the request's multipart/form-data body (by its Content-Length; chunked, without a length or
// without a boundary it is answered 400) and splits it into its fields. An uploaded image (the first "art"
// part that holds a known kind) is stored under the web root's art directory and named in the fields
// (art_content_type, local_art_path, artwork_url); on any failure to store it the fields go on without
// it. Fields over the update bounds are answered 413 and close the connection. onFields runs on the
// exchange's strand; an exception that leaves it closes the connection.
void readForm(Exchange& exchange, RouteServices& services,
              std::function<void(const std::shared_ptr<FormFields>&)> onFields);
