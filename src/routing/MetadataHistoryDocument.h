#pragma once

// The metadata history document of a source (buildMetadataHistoryJSON, StatusJSON.h), made once per change
// of its history and shared by every reader until the next change.

#include <memory>
#include <string>

class HTTPSourceSession;

std::shared_ptr<const std::string> sharedMetadataHistoryJSON(const std::shared_ptr<HTTPSourceSession>& source);
