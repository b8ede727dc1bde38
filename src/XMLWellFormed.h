#pragma once

#include <string>

// Throws std::runtime_error "FILE(LINE): message" unless the file is well-formed XML: one root element,
// every tag closed in order, every "&" starting a reference, nothing but comments and white space after
// the root. Reads the local file only: no DTD or external entity is loaded, no entity is substituted.
void requireWellFormedXML(const std::string& path);
