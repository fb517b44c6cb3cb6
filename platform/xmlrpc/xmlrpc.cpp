/*
 * Turns property-list values into XML-RPC documents and back, with libxmlrpc doing most of the
 * reading and writing. On the way out a Value tree becomes a tree of reference-counted library
 * values (encode, encodeArray), is written into a block kept by the thread, and is copied out as
 * Bytes. On the way in the text is vetted before the library parses it, and decode rebuilds a
 * Value from the library's tree. Every step that can fail takes the same Env, so a fault raised
 * deep in the recursion reaches the public function, which turns it into an Error. Member names
 * and the writing block live in thread-local storage, so calls on different threads share neither.
 */
#include "platform/xmlrpc/xmlrpc.h"

#include "platform/xmlrpc/answer_reader.h"

#include <xmlrpc-c/base.h>
#include <xmlrpc-c/util.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace platform::xmlrpc {
namespace {

// One libxmlrpc environment, cleaned when it goes.
struct Env {
    // Holds the fault that the library's calls report through. Once failed() is true, the results
    // of the call that raised the fault must not be used, which is why nearly every library call
    // below is followed by a check.
    xmlrpc_env env;
    Env() { xmlrpc_env_init(&env); }
    ~Env() { xmlrpc_env_clean(&env); }
    Env(const Env &) = delete;
    Env &operator=(const Env &) = delete;
    bool failed() const { return env.fault_occurred != 0; }
    // The text belongs to the environment and goes with it, so callers copy it into a std::string
    // before the Env leaves scope.
    const char *message() const { return env.fault_string ? env.fault_string : "XML-RPC failure"; }
    // Lets an Env be passed as &env wherever the library wants an xmlrpc_env pointer. As a result
    // &env never gives the address of the Env itself.
    xmlrpc_env *operator&() { return &env; }
};

// Gives up one reference, not the value as such: a value also held by an array or struct lives on
// until that container lets go of it.
struct ValueRelease {
    void operator()(xmlrpc_value *v) const {
        if (v) xmlrpc_DECREF(v);
    }
};
using ValuePtr = std::unique_ptr<xmlrpc_value, ValueRelease>;

struct BlockRelease {
    void operator()(xmlrpc_mem_block *b) const {
        if (b) xmlrpc_mem_block_free(b);
    }
};
using BlockPtr = std::unique_ptr<xmlrpc_mem_block, BlockRelease>;

// Frees buffers the library allocates for its caller when it reads strings, base64 data, method
// names and fault strings. The const_cast is needed because those buffers come back through
// pointers to const.
struct FreeText {
    void operator()(const void *p) const { std::free(const_cast<void *>(p)); }
};

void fail(Error *error, int64_t code, std::string text) {
    setError(error, Error::make(kXMLRPCErrorDomain, code, std::move(text)));
}

// Sorts the library's fault codes into the three codes of the error domain. Anything that is
// neither a limit nor a type fault counts as a parse error, including an environment with no fault
// at all, which parseCall relies on for a call without a parameter array.
int64_t codeFor(const Env &env) {
    if (env.env.fault_code == XMLRPC_LIMIT_EXCEEDED_ERROR) return kXMLRPCErrorLimit;
    if (env.env.fault_code == XMLRPC_TYPE_ERROR) return kXMLRPCErrorType;
    return kXMLRPCErrorParse;
}

// Splits a time into UTC calendar fields and microseconds. encode checks the range first:
// converting a NaN or a huge double to time_t would be undefined.
xmlrpc_datetime toDatetime(Value::Date date) {
    double unix = date.unixTime();
    // Rounds down rather than towards zero, so the fraction is never negative for times before
    // 1970: -0.25 gives whole -1 and fraction 0.75, that is 23:59:59 and 750000 microseconds on 31
    // December 1969.
    double whole = std::floor(unix);
    time_t seconds = static_cast<time_t>(whole);
    struct tm tm {};
    gmtime_r(&seconds, &tm);
    xmlrpc_datetime dt{};
    dt.Y = static_cast<unsigned>(tm.tm_year + 1900);
    dt.M = static_cast<unsigned>(tm.tm_mon + 1);
    dt.D = static_cast<unsigned>(tm.tm_mday);
    dt.h = static_cast<unsigned>(tm.tm_hour);
    dt.m = static_cast<unsigned>(tm.tm_min);
    dt.s = static_cast<unsigned>(tm.tm_sec);
    dt.u = static_cast<unsigned>(std::lround((unix - whole) * 1e6)) % 1000000u;
    return dt;
}

// The reverse of toDatetime. The fields are read as UTC through timegm, since mktime would apply
// the machine's time zone. One second past the epoch with dt.u at 500000 gives 1.5.
Value::Date fromDatetime(const xmlrpc_datetime &dt) {
    struct tm tm {};
    tm.tm_year = static_cast<int>(dt.Y) - 1900;
    tm.tm_mon = static_cast<int>(dt.M) - 1;
    tm.tm_mday = static_cast<int>(dt.D);
    tm.tm_hour = static_cast<int>(dt.h);
    tm.tm_min = static_cast<int>(dt.m);
    tm.tm_sec = static_cast<int>(dt.s);
    double seconds = static_cast<double>(timegm(&tm));
    return Value::Date::fromUnixTime(seconds + dt.u / 1e6);
}

// Declared ahead because encode and encodeArray call each other.
ValuePtr encode(Env &env, const Value &value, int depth);
ValuePtr encodeArray(Env &env, const Value::Array &items, int depth);

// What a constructor gives after a fault is undefined (not null): it is
// never kept, so nothing releases it.
ValuePtr created(Env &env, xmlrpc_value *v) {
    if (env.failed()) return nullptr;
    return ValuePtr(v);
}

// Passes the length explicitly, so a NUL inside the text does not cut it short.
ValuePtr encodeString(Env &env, const std::string &text) {
    return created(env, xmlrpc_string_new_lp(&env, text.size(), text.data()));
}

// A thread's struct member names as library strings, kept from one call to
// the next: a call's names are mostly the same every time, and each new one
// costs the library three allocations and a lock. A string value is never
// changed once made, and holding it in many structs only counts references.
// Past a few hundred names the thread starts afresh.
constexpr size_t kKeptMemberNames = 256;

// Returns a borrowed pointer that the thread's map owns. It stays good only until a later call on
// the same thread empties the map, so the caller must use it before asking for another name. Gives
// null with the fault set when the name is not UTF-8 or cannot be made; such a name is not kept.
xmlrpc_value *memberName(Env &env, const std::string &key) {
    thread_local std::unordered_map<std::string, ValuePtr> kept;
    if (auto it = kept.find(key); it != kept.end()) return it->second.get();
    // The library's struct ends the process on a name that is not UTF-8
    // rather than report it: its own check goes first.
    xmlrpc_validate_utf8(&env, key.data(), key.size());
    if (env.failed()) return nullptr;
    ValuePtr name = encodeString(env, key);
    if (!name) return nullptr;
    // Emptied before the new name goes in, so the pointer about to be returned survives. With 256
    // names kept, the 257th distinct one clears the map and becomes its only entry. Structs still
    // holding the old names keep them alive through their own references.
    if (kept.size() >= kKeptMemberNames) kept.clear();
    return kept.emplace(key, std::move(name)).first->second.get();
}

// Builds the library value for one Value, recursing through arrays and dictionaries. A null result
// always comes with a fault in env, and partly built containers are released by their ValuePtr on
// the way out.
ValuePtr encode(Env &env, const Value &value, int depth) {
    // The outermost value is at depth 0 and scalars count as a level too, so a value at depth 60
    // passes and one at depth 61 is refused. This also bounds the recursion on the stack.
    if (depth > kMaxNesting) {
        xmlrpc_env_set_fault(&env, XMLRPC_LIMIT_EXCEEDED_ERROR, "value nested too deep");
        return nullptr;
    }
    switch (value.type()) {
    case Value::Type::Null:
        return created(env, xmlrpc_nil_new(&env));
    case Value::Type::Bool:
        return created(env, xmlrpc_bool_new(&env, value.boolValue()));
    case Value::Type::Int:
    case Value::Type::UInt: {
        auto number = value.asInt();
        if (!number) {
            xmlrpc_env_set_fault(&env, XMLRPC_TYPE_ERROR, "integer too large for XML-RPC");
            return nullptr;
        }
        // Picks the narrowest element that holds the number: 2147483647 goes out as a 32-bit
        // integer, 2147483648 as an i8. The cast to int below depends on this range test.
        if (*number >= INT32_MIN && *number <= INT32_MAX) {
            return created(env, xmlrpc_int_new(&env, static_cast<int>(*number)));
        }
        return created(env, xmlrpc_i8_new(&env, *number));
    }
    case Value::Type::Real:
        // XML-RPC has no infinities nor NaN: the library writes NaN as 0 and
        // recurses without end on an infinity.
        if (!std::isfinite(value.realValue())) {
            xmlrpc_env_set_fault(&env, XMLRPC_TYPE_ERROR, "a real XML-RPC cannot carry");
            return nullptr;
        }
        return created(env, xmlrpc_double_new(&env, value.realValue()));
    case Value::Type::String:
        return encodeString(env, *value.asString());
    case Value::Type::UUID:
        return encodeString(env, value.asUuid()->string());
    case Value::Type::Data: {
        const Bytes &data = *value.asData();
        return created(env, xmlrpc_base64_new(&env, data.size(), data.data()));
    }
    case Value::Type::Date: {
        // XML-RPC dates run from year 1 to year 9999.
        const double unix = value.asDate()->unixTime();
        // Written as a negated range so that NaN is refused as well: both comparisons are false
        // for it. The upper bound is exclusive, so a fraction of a second before year 10000 still
        // passes.
        if (!(unix >= -62135596800.0 && unix < 253402300800.0)) {
            xmlrpc_env_set_fault(&env, XMLRPC_TYPE_ERROR, "date outside the years XML-RPC can carry");
            return nullptr;
        }
        return created(env, xmlrpc_datetime_new(&env, toDatetime(*value.asDate())));
    }
    case Value::Type::Array:
        return encodeArray(env, *value.asArray(), depth);
    case Value::Type::Dictionary: {
        ValuePtr strct = created(env, xmlrpc_struct_new(&env));
        if (env.failed()) return nullptr;
        for (const auto &[key, item] : *value.asDictionary()) {
            // The item is encoded before its name is looked up, and the order matters: encoding a
            // nested dictionary calls memberName too and may empty the map, which would leave a
            // name fetched earlier dangling.
            ValuePtr encoded = encode(env, item, depth + 1);
            if (env.failed()) return nullptr;
            xmlrpc_value *name = memberName(env, key);
            if (env.failed()) return nullptr;
            // The struct takes its own references to name and item. The kept name therefore stays
            // with the map, and encoded can drop its reference at the end of each turn.
            xmlrpc_struct_set_value_v(&env, strct.get(), name, encoded.get());
            if (env.failed()) return nullptr;
        }
        return strct;
    }
    // Leaves the switch for the type fault set after it.
    case Value::Type::Fd:
        break;
    }
    xmlrpc_env_set_fault(&env, XMLRPC_TYPE_ERROR, "a descriptor cannot be sent over XML-RPC");
    return nullptr;
}

// Kept apart from encode so that serializeCall can hand over its parameter list directly, without
// wrapping it in a Value. The array sits at the given depth and its items one deeper, so a call's
// parameters start at depth 1.
ValuePtr encodeArray(Env &env, const Value::Array &items, int depth) {
    if (depth > kMaxNesting) {
        xmlrpc_env_set_fault(&env, XMLRPC_LIMIT_EXCEEDED_ERROR, "value nested too deep");
        return nullptr;
    }
    ValuePtr array = created(env, xmlrpc_array_new(&env));
    if (env.failed()) return nullptr;
    for (const Value &item : items) {
        ValuePtr encoded = encode(env, item, depth + 1);
        if (env.failed()) return nullptr;
        // The array adds a reference of its own, so the one held by encoded is still released
        // here.
        xmlrpc_array_append_item(&env, array.get(), encoded.get());
        if (env.failed()) return nullptr;
    }
    return array;
}

// Copies a library string into a std::string, using the reported length so that embedded NULs
// survive. The library's buffer is put under an owner before the copy, so it is freed even if the
// copy throws.
std::optional<std::string> readString(Env &env, xmlrpc_value *v) {
    size_t length = 0;
    const char *text = nullptr;
    xmlrpc_read_string_lp(&env, v, &length, &text);
    if (env.failed()) return std::nullopt;
    std::unique_ptr<const char, FreeText> owned(text);
    return std::string(text, length);
}

// Rebuilds a Value from a library value, which it only borrows: the caller keeps its reference.
// Every empty result leaves a fault in env, and callers take the error's code and message from
// there. The trip is not fully symmetrical, as a UUID was sent as text and comes back as a string.
std::optional<Value> decode(Env &env, xmlrpc_value *v, int depth) {
    // The same limit as in encode, so whatever encode accepts is not too deep to be decoded.
    if (depth > kMaxNesting) {
        xmlrpc_env_set_fault(&env, XMLRPC_LIMIT_EXCEEDED_ERROR, "value nested too deep");
        return std::nullopt;
    }
    switch (xmlrpc_value_type(v)) {
    case XMLRPC_TYPE_INT: {
        int number = 0;
        xmlrpc_read_int(&env, v, &number);
        if (env.failed()) return std::nullopt;
        return Value(number);
    }
    case XMLRPC_TYPE_I8: {
        xmlrpc_int64 number = 0;
        xmlrpc_read_i8(&env, v, &number);
        if (env.failed()) return std::nullopt;
        return Value(static_cast<int64_t>(number));
    }
    case XMLRPC_TYPE_BOOL: {
        xmlrpc_bool flag = 0;
        xmlrpc_read_bool(&env, v, &flag);
        if (env.failed()) return std::nullopt;
        return Value(flag != 0);
    }
    case XMLRPC_TYPE_DOUBLE: {
        double number = 0;
        xmlrpc_read_double(&env, v, &number);
        if (env.failed()) return std::nullopt;
        return Value(number);
    }
    case XMLRPC_TYPE_DATETIME: {
        xmlrpc_datetime dt{};
        xmlrpc_read_datetime(&env, v, &dt);
        if (env.failed()) return std::nullopt;
        return Value(fromDatetime(dt));
    }
    case XMLRPC_TYPE_STRING: {
        auto text = readString(env, v);
        if (!text) return std::nullopt;
        return Value(std::move(*text));
    }
    case XMLRPC_TYPE_BASE64: {
        size_t length = 0;
        const unsigned char *bytes = nullptr;
        xmlrpc_read_base64(&env, v, &length, &bytes);
        if (env.failed()) return std::nullopt;
        std::unique_ptr<const unsigned char, FreeText> owned(bytes);
        return Value(Bytes(bytes, bytes + length));
    }
    case XMLRPC_TYPE_ARRAY: {
        int size = xmlrpc_array_size(&env, v);
        if (env.failed()) return std::nullopt;
        Value::Array out;
        out.reserve(static_cast<size_t>(size));
        for (int i = 0; i < size; ++i) {
            xmlrpc_value *raw = nullptr;
            xmlrpc_array_read_item(&env, v, static_cast<unsigned>(i), &raw);
            if (env.failed()) return std::nullopt;
            // Reading an item hands over a new reference, which must be released once the item is
            // decoded. It is wrapped only after the check, because raw means nothing after a
            // fault.
            ValuePtr item(raw);
            auto decoded = decode(env, item.get(), depth + 1);
            if (!decoded) return std::nullopt;
            out.push_back(std::move(*decoded));
        }
        return Value(std::move(out));
    }
    case XMLRPC_TYPE_STRUCT: {
        int size = xmlrpc_struct_size(&env, v);
        if (env.failed()) return std::nullopt;
        Value::Dictionary out;
        for (int i = 0; i < size; ++i) {
            xmlrpc_value *rawKey = nullptr, *rawValue = nullptr;
            xmlrpc_struct_read_member(&env, v, static_cast<unsigned>(i), &rawKey, &rawValue);
            if (env.failed()) return std::nullopt;
            // Both references are owned before anything else can fail, so each early return below
            // releases the name and the item alike.
            ValuePtr key(rawKey), item(rawValue);
            auto name = readString(env, key.get());
            if (!name) return std::nullopt;
            auto decoded = decode(env, item.get(), depth + 1);
            if (!decoded) return std::nullopt;
            out[std::move(*name)] = std::move(*decoded);
        }
        return Value(std::move(out));
    }
    case XMLRPC_TYPE_NIL:
        return Value();
    default:
        break;
    }
    xmlrpc_env_set_fault(&env, XMLRPC_TYPE_ERROR, "value of a kind XML-RPC does not define");
    return std::nullopt;
}

// Copies the text out, which has to happen while the block is still held: a thread's writing block
// is emptied for the next text and may be freed when its WritingBlock goes.
Bytes contents(xmlrpc_mem_block *block) {
    const auto *p = static_cast<const uint8_t *>(xmlrpc_mem_block_contents(block));
    return Bytes(p, p + xmlrpc_mem_block_size(block));
}

// A thread's block for the texts it writes, kept with its room between
// them: grown from nothing, a text of a kilobyte or two costs the library
// seven reallocations and copies. A block that once held more than the
// limit is let go of after that text.
constexpr size_t kFirstBlockRoom = 4096;
constexpr size_t kKeptBlockRoom = 64 * 1024;

// Borrows the thread's block for one text. Only one may be alive per thread at a time, since a
// second would empty the same block under the first. If construction faults, the block is not
// usable, so callers check env before calling get().
class WritingBlock {
  public:
    explicit WritingBlock(Env &env) {
        if (!kept_.ready) {
            xmlrpc_mem_block_init(&env, &kept_.block, kFirstBlockRoom);
            if (env.failed()) return;
            // Set only after the block has been initialised, so that reset() never cleans a block
            // that was not set up and a failed attempt is tried again by the next WritingBlock.
            kept_.ready = true;
        }
        xmlrpc_mem_block_resize(&env, &kept_.block, 0);  // within its room: nothing moves
    }
    ~WritingBlock() {
        // Looks at the size of the text just written: one of 65536 bytes leaves the block in
        // place, one of 65537 frees it, and the next WritingBlock starts again from the first
        // room. This keeps one large message from holding memory for the rest of the thread's
        // life.
        if (kept_.ready && xmlrpc_mem_block_size(&kept_.block) > kKeptBlockRoom) kept_.reset();
    }
    WritingBlock(const WritingBlock &) = delete;
    WritingBlock &operator=(const WritingBlock &) = delete;
    xmlrpc_mem_block *get() { return &kept_.block; }

  private:
    struct Kept {
        xmlrpc_mem_block block{};
        bool ready = false;
        // Runs when the thread ends and frees the block it still keeps.
        ~Kept() { reset(); }
        void reset() {
            if (ready) xmlrpc_mem_block_clean(&block);
            ready = false;
        }
    };
    static thread_local Kept kept_;
};

thread_local WritingBlock::Kept WritingBlock::kept_;

// The fault of a document the library refuses because its fault struct is
// not the usual pair (no faultCode, or one that is not an integer).
std::optional<Fault> looseFault(std::string_view text) {
    size_t open = text.find("<fault>");
    size_t close = text.rfind("</fault>");
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    // Seven is the length of the opening tag. The two tags cannot overlap, so the length does not
    // go below zero: with open at 10 and close at 40, the inner text starts at 17 and has 23
    // characters.
    std::string_view inner = text.substr(open + 7, close - open - 7);
    while (!inner.empty() && std::isspace(static_cast<unsigned char>(inner.front()))) inner.remove_prefix(1);
    while (!inner.empty() && std::isspace(static_cast<unsigned char>(inner.back()))) inner.remove_suffix(1);
    if (!libraryMayRead(inner, nullptr)) return std::nullopt;
    Env env;
    xmlrpc_value *raw = nullptr;
    xmlrpc_parse_value_xml(&env, inner.data(), inner.size(), &raw);
    if (env.failed()) return std::nullopt;
    ValuePtr parsed(raw);
    auto value = decode(env, parsed.get(), 0);
    if (!value || !value->isDictionary()) return std::nullopt;
    Fault fault;
    if (const Value *code = value->get("faultCode")) {
        auto number = code->asInt();
        // Integers outside 32 bits are treated like codes that are not integers: 3000000000 gives
        // 0. With no faultCode member this is not reached and the code stays empty.
        fault.code = number && *number >= INT32_MIN && *number <= INT32_MAX ? static_cast<int32_t>(*number) : 0;
    }
    // A faultString that is missing or not a string leaves the field empty, and the result still
    // counts as a fault.
    if (const Value *string = value->get("faultString"); string && string->isString()) {
        fault.string = *string->asString();
    }
    return fault;
}

}  // namespace

std::optional<Bytes> serializeCall(const std::string &methodName, const Value::Array &params, Error *error) {
    Env env;
    ValuePtr array = encodeArray(env, params, 0);  // the parameters as they are, not a copy
    if (env.failed()) {
        fail(error, codeFor(env), env.message());
        return std::nullopt;
    }
    WritingBlock block(env);
    // Skipped if the thread's block could not be set up; the check after it then reports that
    // fault. The i8 dialect makes large integers plain i8 elements rather than ones with a vendor
    // prefix.
    if (!env.failed()) xmlrpc_serialize_call2(&env, block.get(), methodName.c_str(), array.get(), xmlrpc_dialect_i8);
    if (env.failed()) {
        fail(error, codeFor(env), env.message());
        return std::nullopt;
    }
    return contents(block.get());
}

// Tries the readers in turn: readAnswer first, then the library if the reading allows it, then
// looseFault for a fault of unusual shape. Only when all of these give nothing is the reading's
// refusal reported. A Response that is returned holds either a value or a fault, not both.
std::optional<Response> parseResponse(const Bytes &body, Error *error) {
    const std::string_view text(reinterpret_cast<const char *>(body.data()), body.size());
    // Past the size limit the library refuses a text without reading it.
    if (body.size() > xmlrpc_limit_get(XMLRPC_XML_SIZE_LIMIT_ID)) return parseResponseWithLibrary(body, error);
    AnswerReading reading = readAnswer(text);
    if (reading.value) return Response{std::move(reading.value), std::nullopt};
    if (reading.libraryMayRead) return parseResponseWithLibrary(body, error);
    if (auto fault = looseFault(text)) return Response{std::nullopt, fault};
    fail(error, kXMLRPCErrorParse, reading.refusal);
    return std::nullopt;
}

std::optional<Response> parseResponseWithLibrary(const Bytes &body, Error *error) {
    Env env;
    xmlrpc_value *raw = nullptr;
    int faultCode = 0;
    const char *faultString = nullptr;
    const char *text = reinterpret_cast<const char *>(body.data());
    xmlrpc_parse_response2(&env, text, body.size(), &raw, &faultCode, &faultString);
    if (env.failed()) {
        // The library also refuses fault documents whose struct is not the usual pair, so the text
        // gets a second look before the refusal becomes an error.
        if (auto fault = looseFault(std::string_view(text, body.size()))) return Response{std::nullopt, fault};
        fail(error, codeFor(env), env.message());
        return std::nullopt;
    }
    // A fault answer is a successful parse, so it shows in faultString and not in env. It must be
    // tested before raw is used, as there is no result value in that case.
    if (faultString) {
        std::unique_ptr<const char, FreeText> owned(faultString);
        return Response{std::nullopt, Fault{faultCode, std::string(faultString)}};
    }
    ValuePtr result(raw);
    auto value = decode(env, result.get(), 0);
    if (!value) {
        fail(error, codeFor(env), env.message());
        return std::nullopt;
    }
    return Response{std::move(value), std::nullopt};
}

// Has the library interpret a single scalar, so its rules for the text apply. Element double with
// text 1.5 becomes a value element holding a double element, and decodes to the real 1.5. The
// element name is inserted unescaped and must be a plain tag name. A refusal gives an empty result
// without a reason.
std::optional<Value> libraryScalar(std::string_view element, std::string_view text) {
    // The text goes back into a value of its own, escaped so that the
    // library reads the very characters (a carriage return included).
    std::string xml = "<value><";
    xml.append(element).append(">");
    for (char c : text) {
        switch (c) {
        case '&': xml += "&amp;"; break;
        case '<': xml += "&lt;"; break;
        case '>': xml += "&gt;"; break;
        case '\r': xml += "&#13;"; break;
        default: xml += c;
        }
    }
    xml.append("</").append(element).append("></value>");
    Env env;
    xmlrpc_value *raw = nullptr;
    xmlrpc_parse_value_xml(&env, xml.data(), xml.size(), &raw);
    if (env.failed()) return std::nullopt;
    ValuePtr parsed(raw);
    return decode(env, parsed.get(), 0);
}

std::optional<Call> parseCall(const Bytes &body, Error *error) {
    Env env;
    const char *method = nullptr;
    xmlrpc_value *raw = nullptr;
    const char *text = reinterpret_cast<const char *>(body.data());
    // A body over the limit skips the check and goes straight to the library, whose fault then
    // says that the limit was passed.
    if (body.size() <= xmlrpc_limit_get(XMLRPC_XML_SIZE_LIMIT_ID)) {
        if (const char *refusal = nullptr; !libraryMayRead(std::string_view(text, body.size()), &refusal)) {
            fail(error, kXMLRPCErrorParse, refusal);
            return std::nullopt;
        }
    }
    xmlrpc_parse_call(&env, text, body.size(), &method, &raw);
    std::unique_ptr<const char, FreeText> ownedMethod(method);
    ValuePtr params(raw);
    std::optional<Value> decoded;
    if (!env.failed()) decoded = decode(env, params.get(), 0);
    // Covers a failed parse, a failed decode and parameters that are not an array. In the last
    // case env holds no fault, so codeFor falls back to the parse code and the message is supplied
    // here.
    if (env.failed() || !decoded || !decoded->isArray()) {
        fail(error, codeFor(env), env.failed() ? env.message() : "call without parameters");
        return std::nullopt;
    }
    return Call{method, std::move(*decoded->asArray())};
}

// Works like serializeCall, but the single value itself sits at depth 0, one level less than a
// call's parameter.
std::optional<Bytes> serializeResponse(const Value &value, Error *error) {
    Env env;
    ValuePtr encoded = encode(env, value, 0);
    if (env.failed()) {
        fail(error, codeFor(env), env.message());
        return std::nullopt;
    }
    WritingBlock block(env);
    if (!env.failed()) xmlrpc_serialize_response2(&env, block.get(), encoded.get(), xmlrpc_dialect_i8);
    if (env.failed()) {
        fail(error, codeFor(env), env.message());
        return std::nullopt;
    }
    return contents(block.get());
}

// Has no way to report an error and always returns a document: if writing the coded fault fails,
// control falls through to the codeless form below.
Bytes serializeFault(std::optional<int32_t> code, const std::string &string) {
    if (code) {
        // This environment is only a carrier for the code and string to be written. Real failures
        // go to the second one, so the two must not be mixed up.
        Env fault;
        xmlrpc_env_set_fault(&fault, *code, string.c_str());
        Env env;
        BlockPtr block(xmlrpc_mem_block_new(&env, 0));
        xmlrpc_serialize_fault(&env, block.get(), &fault.env);
        if (!env.failed()) return contents(block.get());
    }
    // The library always writes a code, so a codeless fault is written here;
    // the string goes through the library's encoder.
    Env env;
    ValuePtr encoded(xmlrpc_string_new_lp(&env, string.size(), string.data()));
    BlockPtr block;
    if (!env.failed()) block.reset(xmlrpc_mem_block_new(&env, 0));
    // Writes a whole value element with its markup escaped, so a string such as a<b cannot break
    // the document it is pasted into.
    if (!env.failed()) xmlrpc_serialize_value(&env, block.get(), encoded.get());
    // If the string cannot be encoded, an empty one takes its place and the answer is still a
    // well-formed fault.
    std::string value = env.failed() ? "<value><string></string></value>"
                                     : std::string(reinterpret_cast<const char *>(xmlrpc_mem_block_contents(block.get())),
                                                   xmlrpc_mem_block_size(block.get()));
    // The struct has faultString as its only member; looseFault reads such a struct as a Fault
    // whose code is empty.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse>\r\n<fault>\r\n"
                       "<value><struct><member><name>faultString</name>" +
                       value + "</member></struct></value>\r\n</fault>\r\n</methodResponse>\r\n";
    return Bytes(text.begin(), text.end());
}

}  // namespace platform::xmlrpc
