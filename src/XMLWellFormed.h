#pragma once

// A well-formedness check of the configuration file before it is parsed, so that a broken file is
// refused with its line instead of half read.

#include <string>

// Throws std::runtime_error "FILE(LINE): message" unless the file is well-formed XML: one root element,
// every tag closed in order, every "&" starting a reference, nothing but comments and white space after
// the root. Reads the local file only: no DTD or external entity is loaded, no entity is substituted.
void requireWellFormedXML(const std::string& path);
