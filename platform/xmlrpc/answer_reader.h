#pragma once
// An answer's value read with libxml2's SAX reader straight into
// property-list values: one pass over the text, without the document tree
// and the library values libxmlrpc builds on the way (parseResponse's
// common case). It takes only what it is sure libxmlrpc reads the same way;
// anything else (a fault, an encoding other than UTF-8, attributes,
// processing instructions, a shape or a number libxmlrpc refuses, nesting
// or size near the limits) it leaves to libxmlrpc's parser, which then
// answers as it always has, once the same pass found the text safe for it.

#include <optional>
#include <string_view>

#include "platform/value/error.h"
#include "platform/value/value.h"
#include "platform/xmlrpc/xmlrpc.h"

namespace platform::xmlrpc {

struct AnswerReading {
    // The value of a value answer, when the one pass read it.
    std::optional<Value> value;
    // Whether libxmlrpc's parser may be given the text: it is well-formed,
    // without a document type (whose entities that parser expands without
    // bound), and every <i8> in it holds a 64-bit integer (that parser's
    // report of one that does not reads past its arguments).
    bool libraryMayRead = false;
    // Why not, when not.
    const char *refusal = nullptr;
};

// One pass over an XML-RPC document: an answer's value, or what libxmlrpc
// may be asked about it.
AnswerReading readAnswer(std::string_view text);

// Whether libxmlrpc's parser may be given a text (see AnswerReading): a
// text without "i8" or "<!DOCTYPE" anywhere, nor a zero byte (UTF-16),
// holds neither such element nor a document type and needs no pass;
// `refusal` says why not, when not.
bool libraryMayRead(std::string_view text, const char **refusal);

// The answer as libxmlrpc's parser reads it: what parseResponse gives for a
// text readAnswer lets it read but does not read itself.
std::optional<Response> parseResponseWithLibrary(const Bytes &body, Error *error);

// A scalar of the kinds whose text libxmlrpc converts itself (reals, dates,
// data), given its element's name and text, converted by libxmlrpc;
// nothing when libxmlrpc refuses it.
std::optional<Value> libraryScalar(std::string_view element, std::string_view text);

}  // namespace platform::xmlrpc
