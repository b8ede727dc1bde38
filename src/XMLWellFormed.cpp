// The well-formedness check of the configuration file, made with libxml2 before the file is read.

#include "XMLWellFormed.h"

#include <fstream>
#include <memory>
#include <stdexcept>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

namespace {

struct FirstError {
    bool seen = false;
    int line = 0;
    std::string message;
};

// The check running on this thread; the parser's reset of its context leaves no field of ours there.
thread_local FirstError* current = nullptr;

// The parser reports every error here; the first fatal one (a well-formedness error) is kept.
void recordError(void* /*userData*/, xmlErrorPtr error) {
    FirstError* first = current;
    if (first == nullptr || first->seen || error == nullptr || error->level != XML_ERR_FATAL) {
        return;
    }
    first->seen = true;
    first->line = error->line;
    first->message = error->message != nullptr ? error->message : "not well-formed";
    while (!first->message.empty() && (first->message.back() == '\n' || first->message.back() == ' ')) {
        first->message.pop_back();
    }
}

} // namespace

void requireWellFormedXML(const std::string& path) {
    if (!std::ifstream(path)) {
        throw std::runtime_error(path + ": cannot open file");
    }
    // Idempotent; the first load runs on the start-up thread, before any other.
    xmlInitParser();
    const std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> context(xmlNewParserCtxt(), xmlFreeParserCtxt);
    if (!context) {
        throw std::runtime_error(path + ": no memory to check the XML");
    }
    FirstError first;
    current = &first;
    context->sax->serror = recordError;
    // No network, no DTD, entities left as references; errors come to recordError only.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    const std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> document(
        xmlCtxtReadFile(context.get(), path.c_str(), nullptr, options), xmlFreeDoc);
    const bool wellFormed = document != nullptr && context->wellFormed != 0;
    current = nullptr;
    if (wellFormed) {
        return;
    }
    if (!first.seen) {
        throw std::runtime_error(path + ": cannot be read as XML");
    }
    throw std::runtime_error(path + "(" + std::to_string(first.line) + "): " + first.message);
}
