#include "platform/xmlrpc/answer_reader.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <xmlrpc-c/base.h>

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::xmlrpc {
namespace {

enum class Kind : uint8_t { Response, Params, Param, Value, Struct, Member, Name, Array, Data, Scalar };
enum class Scalar : uint8_t { Int, I8, Boolean, String, Nil, Converted };

struct Frame {
    Kind kind = Kind::Value;
    int depth = 0;     // of a value, struct, member or array: the structures around it
    int children = 0;  // elements seen inside
    Scalar scalar = Scalar::String;
    const char *element = nullptr;  // a converted scalar's element name
    std::string text;               // a value's, scalar's or name's character data
    std::optional<Value> value;     // what a param, value or member holds once read
    std::string name;               // a member's
    Value::Array items;             // an array's
    Value::Dictionary members;      // a struct's
};

// An integer's text as libxmlrpc takes it: no leading space, nothing after
// the digits, within 64 bits.
std::optional<int64_t> wholeNumber(const std::string &text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    errno = 0;
    char *tail = nullptr;
    long long number = std::strtoll(text.c_str(), &tail, 10);
    if (errno != 0 || *tail != '\0') return std::nullopt;
    return static_cast<int64_t>(number);
}

// Whether a text holds a carriage return or a character past the Basic
// Multilingual Plane (a four-byte sequence: its first byte is 0xF0 or more).
bool outsideLibraryStrings(const char *text, size_t length) {
    if (std::memchr(text, '\r', length)) return true;
    size_t i = 0;
    // ASCII words at a time, the rest byte by byte.
    for (uint64_t word = 0; i + 8 <= length; i += 8) {
        std::memcpy(&word, text + i, 8);
        if (word & 0x8080808080808080ull) break;
    }
    for (; i < length; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0xF0) return true;
    }
    return false;
}

struct ScalarName {
    const char *name;
    Scalar scalar;
};
constexpr ScalarName kScalars[] = {
    {"string", Scalar::String},  {"i4", Scalar::Int},           {"int", Scalar::Int},
    {"boolean", Scalar::Boolean}, {"i8", Scalar::I8},            {"ex:i8", Scalar::I8},
    {"nil", Scalar::Nil},         {"ex:nil", Scalar::Nil},       {"double", Scalar::Converted},
    {"dateTime.iso8601", Scalar::Converted}, {"base64", Scalar::Converted},
};

// Asked of every element: a look at its first bytes, not two calls.
bool isI8(const char *name) {
    if (name[0] == 'e') name = name[1] == 'x' && name[2] == ':' ? name + 3 : "";
    return name[0] == 'i' && name[1] == '8' && name[2] == '\0';
}

class Reader {
  public:
    // `stack` is room for the frames, empty, kept from an earlier reading.
    Reader(xmlParserCtxtPtr ctxt, std::vector<Frame> stack) : ctxt_(ctxt), stack_(std::move(stack)) {
        stack_.reserve(16);
        open_.reserve(32);
    }

    // The frames' room, emptied, for a later reading.
    std::vector<Frame> takeStack() {
        stack_.clear();
        return std::move(stack_);
    }

    bool refused() const { return refused_; }
    const char *unsafe() const { return unsafe_; }
    std::optional<Value> &result() { return result_; }

    // Anything this reading is not sure of: libxmlrpc decides, and the
    // pass goes on only to see whether it may.
    void refuse() {
        refused_ = true;
        stack_.clear();
    }

    // What libxmlrpc's parser must never be given: the pass ends.
    void unsafe(const char *why) {
        refuse();
        unsafe_ = why;
        xmlStopParser(ctxt_);
    }

    void start(const char *name, const xmlChar **attributes) {
        open_.push_back(isI8(name));
        if (open_.back()) i8Text_.clear();
        if (refused_) return;
        if (attributes && attributes[0]) return refuse();
        if (stack_.empty()) {
            if (result_ || std::strcmp(name, "methodResponse") != 0) return refuse();
            return push(Kind::Response, 0);
        }
        Frame &parent = stack_.back();
        const int count = ++parent.children;
        switch (parent.kind) {
        case Kind::Response:
            if (count != 1 || std::strcmp(name, "params") != 0) return refuse();
            return push(Kind::Params, 0);
        case Kind::Params:
            if (count != 1 || std::strcmp(name, "param") != 0) return refuse();
            return push(Kind::Param, 0);
        case Kind::Param:
            if (count != 1 || std::strcmp(name, "value") != 0) return refuse();
            return push(Kind::Value, 0);
        case Kind::Value:
            if (count != 1) return refuse();
            return startTyped(name, parent.depth);
        case Kind::Struct:
            if (std::strcmp(name, "member") != 0) return refuse();
            return push(Kind::Member, parent.depth);
        case Kind::Member:
            if (count == 1 && std::strcmp(name, "name") == 0) return push(Kind::Name, 0);
            if (count == 2 && std::strcmp(name, "value") == 0) return pushValue(parent.depth + 1);
            return refuse();
        case Kind::Array:
            if (count != 1 || std::strcmp(name, "data") != 0) return refuse();
            return push(Kind::Data, parent.depth);
        case Kind::Data:
            if (std::strcmp(name, "value") != 0) return refuse();
            return pushValue(parent.depth + 1);
        case Kind::Name:
        case Kind::Scalar:
            return refuse();
        }
    }

    void characters(const char *text, int length) {
        if (!open_.empty() && open_.back()) i8Text_.append(text, static_cast<size_t>(length));
        if (refused_ || stack_.empty()) return;
        Frame &frame = stack_.back();
        // Text beside a value's typed element counts for nothing.
        const bool string = frame.kind == Kind::Name || (frame.kind == Kind::Value && frame.children == 0) ||
                            (frame.kind == Kind::Scalar && frame.scalar == Scalar::String);
        if (string) {
            // libxmlrpc's strings hold characters of the Basic Multilingual
            // Plane only (a four-byte sequence it refuses), and it gives a
            // carriage return (only a character reference brings one) as a
            // line feed, or none before one.
            if (outsideLibraryStrings(text, static_cast<size_t>(length))) return refuse();
        }
        if (string || frame.kind == Kind::Scalar) frame.text.append(text, static_cast<size_t>(length));
    }

    void end() {
        if (!open_.empty() && open_.back() && !i8Text_.empty() &&
            !std::isspace(static_cast<unsigned char>(i8Text_[0])) && !wholeNumber(i8Text_)) {
            return unsafe("an <i8> element that holds no 64-bit integer");
        }
        if (!open_.empty()) open_.pop_back();
        if (refused_ || stack_.empty()) return;
        if (stack_.size() == 1) {
            Frame &response = stack_.back();
            if (response.children != 1 || !response.value) return refuse();
            result_ = std::move(response.value);
            stack_.pop_back();
            return;
        }
        if (!close(stack_.back(), stack_[stack_.size() - 2])) return refuse();
        stack_.pop_back();
    }

  private:
    // An element's frame ended into its parent's; false when that is not
    // something this reading takes.
    bool close(Frame &frame, Frame &parent) {
        switch (frame.kind) {
        case Kind::Response:
            return false;
        case Kind::Params:
        case Kind::Param:
            if (frame.children != 1 || !frame.value) return false;
            parent.value = std::move(frame.value);
            return true;
        case Kind::Value:
            if (frame.children != 0 && !frame.value) return false;
            if (parent.kind == Kind::Data) {
                Value::Array &items = stack_[stack_.size() - 3].items;
                if (frame.children == 0) {
                    items.emplace_back(std::move(frame.text));
                } else {
                    items.push_back(std::move(*frame.value));
                }
            } else if (frame.children == 0) {
                parent.value.emplace(std::move(frame.text));
            } else {
                parent.value = std::move(frame.value);
            }
            return true;
        case Kind::Struct:
            parent.value.emplace(std::move(frame.members));
            return true;
        case Kind::Member:
            if (frame.children != 2 || !frame.value) return false;
            parent.members.insert_or_assign(std::move(frame.name), std::move(*frame.value));
            return true;
        case Kind::Name:
            parent.name = std::move(frame.text);
            return true;
        case Kind::Array:
            if (frame.children != 1) return false;
            parent.value.emplace(std::move(frame.items));
            return true;
        case Kind::Data:
            return true;
        case Kind::Scalar:
            parent.value = convert(frame);
            return parent.value.has_value();
        }
        return false;
    }

    void push(Kind kind, int depth) {
        stack_.emplace_back();
        stack_.back().kind = kind;
        stack_.back().depth = depth;
    }

    void pushValue(int depth) {
        // libxmlrpc's own limit lies a few levels further: its answer, or
        // ours, is its to give.
        if (depth > kMaxNesting) return refuse();
        push(Kind::Value, depth);
    }

    void startTyped(const char *name, int depth) {
        if (std::strcmp(name, "struct") == 0) return push(Kind::Struct, depth);
        if (std::strcmp(name, "array") == 0) return push(Kind::Array, depth);
        for (const ScalarName &scalar : kScalars) {
            if (std::strcmp(name, scalar.name) == 0) {
                push(Kind::Scalar, depth);
                stack_.back().scalar = scalar.scalar;
                stack_.back().element = scalar.name;
                return;
            }
        }
        refuse();
    }

    static std::optional<Value> convert(Frame &frame) {
        switch (frame.scalar) {
        case Scalar::String:
            return Value(std::move(frame.text));
        case Scalar::Int: {
            auto number = wholeNumber(frame.text);
            if (!number || *number < INT32_MIN || *number > INT32_MAX) return std::nullopt;
            return Value(*number);
        }
        case Scalar::I8: {
            auto number = wholeNumber(frame.text);
            if (!number) return std::nullopt;
            return Value(*number);
        }
        case Scalar::Boolean:
            if (frame.text == "1") return Value(true);
            if (frame.text == "0") return Value(false);
            return std::nullopt;
        case Scalar::Nil:
            return Value();
        case Scalar::Converted:
            return libraryScalar(frame.element, frame.text);
        }
        return std::nullopt;
    }

    xmlParserCtxtPtr ctxt_;
    std::vector<Frame> stack_;
    std::optional<Value> result_;
    bool refused_ = false;
    const char *unsafe_ = nullptr;
    std::vector<bool> open_;  // per open element: whether it is an <i8>
    std::string i8Text_;      // the innermost open <i8>'s text
};

Reader &reader(void *context) { return *static_cast<Reader *>(context); }

void onStart(void *context, const xmlChar *name, const xmlChar **attributes) {
    reader(context).start(reinterpret_cast<const char *>(name), attributes);
}
void onEnd(void *context, const xmlChar *) { reader(context).end(); }
void onCharacters(void *context, const xmlChar *text, int length) {
    reader(context).characters(reinterpret_cast<const char *>(text), length);
}
// A document type's entities could hide anything, even from this pass.
void onDocumentType(void *context, const xmlChar *, const xmlChar *, const xmlChar *) {
    reader(context).unsafe("a document type");
}
// A processing instruction is libxmlrpc's to read.
void onInstruction(void *context, const xmlChar *, const xmlChar *) { reader(context).refuse(); }
// Errors are in the parser's state; nothing is printed.
void quiet(void *, const char *, ...) {}

xmlSAXHandler handler() {
    xmlSAXHandler sax;
    std::memset(&sax, 0, sizeof sax);
    // The first version of the interface: element names as written, with
    // no namespace processing, as libxmlrpc sees them ("ex:i8").
    sax.startElement = onStart;
    sax.endElement = onEnd;
    sax.characters = onCharacters;
    sax.ignorableWhitespace = onCharacters;
    sax.internalSubset = onDocumentType;
    sax.processingInstruction = onInstruction;
    sax.warning = quiet;
    sax.error = quiet;
    sax.fatalError = quiet;
    return sax;
}

bool readInUTF8(xmlParserCtxtPtr ctxt) {
    if (ctxt->input && ctxt->input->buf && ctxt->input->buf->encoder) return false;
    const auto *declared = reinterpret_cast<const char *>(ctxt->encoding);
    return !declared || strcasecmp(declared, "UTF-8") == 0;
}

// libxml2 asks its memory input for more at nearly every step once fewer
// than 250 bytes of it are left, which cost a short answer a quarter of its
// reading. White space after the document, which XML allows there, keeps
// the end that far away. Only for a text read as UTF-8: it begins with an
// ASCII '<' or white space (no EBCDIC), its second byte is no zero (no UTF-16
// or UTF-32), and a declaration names no encoding or UTF-8.
constexpr size_t kTrailingSpace = 256;

bool readAsUTF8(std::string_view text) {
    if (text.size() < 2 || text[1] == '\0') return false;
    if (text[0] != '<' && text[0] != ' ' && text[0] != '\t' && text[0] != '\n' && text[0] != '\r') return false;
    if (text.substr(0, 5) != "<?xml") return true;
    const std::string_view declaration = text.substr(0, text.find("?>"));
    const size_t at = declaration.find("encoding");
    if (at == std::string_view::npos) return true;
    size_t i = at + 8;
    auto skipSpace = [&] {
        while (i < declaration.size() && (declaration[i] == ' ' || declaration[i] == '\t' || declaration[i] == '\r' ||
                                          declaration[i] == '\n')) {
            ++i;
        }
    };
    skipSpace();
    if (i >= declaration.size() || declaration[i] != '=') return false;
    ++i;
    skipSpace();
    if (i + 7 > declaration.size() || (declaration[i] != '"' && declaration[i] != '\'')) return false;
    return strncasecmp(declaration.data() + i + 1, "UTF-8", 5) == 0 && declaration[i + 6] == declaration[i];
}

// A thread's parser context, kept between answers: making one builds its
// name dictionary and tables anew each time. Its dictionary keeps every
// name it met, so past a few hundred it is made anew.
constexpr size_t kKeptNames = 512;

struct ContextFree {
    void operator()(xmlParserCtxtPtr ctxt) const { xmlFreeParserCtxt(ctxt); }
};
thread_local std::unique_ptr<xmlParserCtxt, ContextFree> tKept;

xmlParserCtxtPtr keptContext(std::string_view input) {
    const int size = static_cast<int>(input.size());
    if (auto ctxt = std::move(tKept); ctxt && static_cast<size_t>(xmlDictSize(ctxt->dict)) <= kKeptNames) {
        xmlCtxtReset(ctxt.get());
        xmlParserInputBufferPtr buffer = xmlParserInputBufferCreateMem(input.data(), size, XML_CHAR_ENCODING_NONE);
        if (!buffer) return nullptr;
        xmlParserInputPtr stream = xmlNewIOInputStream(ctxt.get(), buffer, XML_CHAR_ENCODING_NONE);
        if (!stream) {
            xmlFreeParserInputBuffer(buffer);
            return nullptr;
        }
        if (inputPush(ctxt.get(), stream) < 0) return nullptr;
        return ctxt.release();
    }
    return xmlCreateMemoryParserCtxt(input.data(), size);
}

void keep(xmlParserCtxtPtr ctxt) { tKept.reset(ctxt); }

// A thread's padded copy of the text and its reader's frames, kept with
// their room from one answer to the next: each is more than a kilobyte, and
// every allocation that large first has malloc merge all its small free
// chunks, which reading the last answer's values left plenty of. A reading
// takes them for its own while it runs, so one within it starts afresh;
// what grew past the limit is let go.
struct Scratch {
    std::string padded;
    std::vector<Frame> stack;
};
constexpr size_t kKeptScratchRoom = 64 * 1024;
thread_local Scratch tScratch;

class ScratchUse {
  public:
    ScratchUse() { std::swap(scratch_, tScratch); }
    ~ScratchUse() {
        if (scratch_.padded.capacity() > kKeptScratchRoom) return;
        if (scratch_.stack.capacity() * sizeof(Frame) > kKeptScratchRoom) return;
        scratch_.stack.clear();
        std::swap(scratch_, tScratch);
    }
    ScratchUse(const ScratchUse &) = delete;
    ScratchUse &operator=(const ScratchUse &) = delete;
    Scratch &operator*() { return scratch_; }
    Scratch *operator->() { return &scratch_; }

  private:
    Scratch scratch_;
};

}  // namespace

AnswerReading readAnswer(std::string_view text) {
    AnswerReading reading;
    if (text.empty() || text.size() > INT_MAX) {
        reading.refusal = "not a well-formed XML document";
        return reading;
    }
    static const xmlSAXHandler sax = [] {
        xmlInitParser();
        return handler();
    }();
    ScratchUse scratch;
    std::string_view input = text;
    if (text.size() <= static_cast<size_t>(INT_MAX) - kTrailingSpace && readAsUTF8(text)) {
        std::string &padded = scratch->padded;
        padded.clear();
        padded.reserve(text.size() + kTrailingSpace);
        padded.append(text).append(kTrailingSpace, ' ');
        input = padded;
    }
    xmlParserCtxtPtr ctxt = keptContext(input);
    if (!ctxt) {
        reading.refusal = "no room to read the document";
        return reading;
    }
    *ctxt->sax = sax;
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET);
    Reader state(ctxt, std::move(scratch->stack));
    ctxt->userData = &state;
    // libxmlrpc's parser reads UTF-8 without a byte-order mark, and at most
    // its size limit.
    if ((text[0] != '<' && text[0] != ' ' && text[0] != '\t' && text[0] != '\n' && text[0] != '\r') ||
        text.size() > xmlrpc_limit_get(XMLRPC_XML_SIZE_LIMIT_ID)) {
        state.refuse();
    }
    // A zero byte is no character XML has: libxml2 takes it for the end of
    // the text, where libxmlrpc's parser refuses the document.
    if (text.find('\0') != std::string_view::npos) state.refuse();
    xmlParseDocument(ctxt);
    if (state.unsafe()) {
        reading.refusal = state.unsafe();
    } else if (!ctxt->wellFormed) {
        reading.refusal = "not a well-formed XML document";
    } else {
        reading.libraryMayRead = true;
        if (!state.refused() && readInUTF8(ctxt)) reading.value = std::move(state.result());
    }
    keep(ctxt);
    scratch->stack = state.takeStack();
    return reading;
}

bool libraryMayRead(std::string_view text, const char **refusal) {
    // Markup is written in ASCII in every encoding the library reads but
    // UTF-16, whose text holds zero bytes.
    if (text.find('\0') == std::string_view::npos && text.find("i8") == std::string_view::npos &&
        text.find("<!DOCTYPE") == std::string_view::npos) {
        return true;
    }
    AnswerReading reading = readAnswer(text);
    if (refusal) *refusal = reading.refusal;
    return reading.libraryMayRead;
}

}  // namespace platform::xmlrpc
