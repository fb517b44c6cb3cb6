/*
 * Implements header fields, the request body, and the conversion of requests and responses to and
 * from a dictionary Value. Header fields sit in a list in the order they were first added; set and
 * add keep one entry per name, compared without case. toValue and fromValue share their keys, so a
 * change to one side must be matched on the other. The readers give none when a needed entry is
 * missing or a checked one is malformed, and leave defaults for optional entries.
 */
#include "platform/urlload/request.h"

#include <strings.h>

#include <algorithm>
#include <cmath>

#include "platform/base/format.h"

namespace platform::urlload {
namespace {

// Room for a request's or a response's usual fields, taken with the first
// one: grown one field at a time, the list moves at the 2nd, 3rd and 5th.
constexpr size_t kFirstFieldsRoom = 8;

// Equal sizes make one length a valid bound for both views, which need not end in a NUL.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Written as an array of pairs, not a dictionary, so the order of the fields survives.
Value headersValue(const HTTPHeaderFields &h) {
    Value::Array out;
    for (const auto &[name, value] : h.fields()) out.push_back(Value::Array{Value(name), Value(value)});
    return Value(std::move(out));
}

// No value at all means no fields; a wrong shape gives none. Pairs go through add, so ["Accept",
// "a"] and ["accept", "b"] become one field, Accept, with "a, b".
std::optional<HTTPHeaderFields> headersFrom(const Value *v) {
    HTTPHeaderFields h;
    if (!v) return h;
    const Value::Array *a = v->asArray();
    if (!a) return std::nullopt;
    for (const Value &pair : *a) {
        const Value::Array *p = pair.asArray();
        if (!p || p->size() != 2 || !(*p)[0].asString() || !(*p)[1].asString()) return std::nullopt;
        h.add(*(*p)[0].asString(), *(*p)[1].asString());
    }
    return h;
}

}  // namespace

void HTTPHeaderFields::set(std::string_view name, std::string_view value) {
    auto it = std::find_if(fields_.begin(), fields_.end(), [&](auto &f) { return sameName(f.first, name); });
    // Setting an empty value removes the field.
    if (value.empty()) {
        remove(name);
        return;
    }
    if (it == fields_.end()) {
        if (fields_.capacity() == 0) fields_.reserve(kFirstFieldsRoom);
        fields_.emplace_back(std::string(name), std::string(value));
        return;
    }
    // The first match keeps its place and the spelling of its name; later fields of the same name
    // are dropped.
    it->second.assign(value);
    fields_.erase(std::remove_if(std::next(it), fields_.end(), [&](auto &f) { return sameName(f.first, name); }),
                  fields_.end());
}

// A repeated name extends the existing value, so adding "b" to "a" gives "a, b". Unlike set, an
// empty value is not a removal: a new name is stored with it.
void HTTPHeaderFields::add(std::string_view name, std::string_view value) {
    auto it = std::find_if(fields_.begin(), fields_.end(), [&](auto &f) { return sameName(f.first, name); });
    if (it == fields_.end()) {
        if (fields_.capacity() == 0) fields_.reserve(kFirstFieldsRoom);
        fields_.emplace_back(std::string(name), std::string(value));
    } else {
        it->second.append(", ").append(value);
    }
}

std::optional<std::string> HTTPHeaderFields::get(std::string_view name) const {
    for (const auto &f : fields_)
        if (sameName(f.first, name)) return f.second;
    return std::nullopt;
}

bool HTTPHeaderFields::remove(std::string_view name) {
    size_t before = fields_.size();
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](auto &f) { return sameName(f.first, name); }),
                  fields_.end());
    return fields_.size() != before;
}

// The map sorts by name and compares case, so the fields' order is lost and a lookup needs the
// stored spelling.
std::map<std::string, std::string> HTTPHeaderFields::dictionary() const {
    return std::map<std::string, std::string>(fields_.begin(), fields_.end());
}

const std::optional<Bytes> &URLRequest::Body::bytes() const {
    // The function returns a reference, so the answer for an unset body has to outlive the call.
    static const std::optional<Bytes> none;
    return shared_ ? *shared_ : none;
}

// Copies of a body can share one immutable buffer: setting replaces this object's pointer and
// leaves the others with the old bytes. Empty bytes still count as a body; only nullopt clears it.
void URLRequest::Body::set(std::optional<Bytes> body) {
    if (body) shared_ = std::make_shared<const std::optional<Bytes>>(std::move(body));
    else shared_.reset();
}

Value URLRequest::toValue() const {
    Value v = Value::dictionary();
    v.set("url", url_.absoluteString());
    v.set("method", method_);
    v.set("headers", headersValue(headers_));
    // Body, timeout and bound interface are written only when set, so that reading back leaves
    // them unset too.
    if (const auto &body = body_.bytes()) v.set("body", *body);
    if (timeout_) v.set("timeout", *timeout_);
    v.set("cachePolicy", static_cast<int64_t>(cachePolicy_));
    v.set("allowsCellularAccess", allowsCellular_);
    v.set("networkServiceType", static_cast<int64_t>(serviceType_));
    if (!boundInterface_.empty()) v.set("boundInterface", boundInterface_);
    v.set("pipelining", pipelining_);
    return v;
}

std::optional<URLRequest> URLRequest::fromValue(const Value &v) {
    if (!v.isDictionary()) return std::nullopt;
    const Value *url = v.get("url");
    // The URL is the only entry a request must have.
    std::optional<URL> parsed = url && url->asString() ? URL::fromString(*url->asString()) : std::nullopt;
    if (!parsed) return std::nullopt;
    URLRequest r(*parsed);
    if (const Value *m = v.get("method")) {
        if (!m->asString()) return std::nullopt;
        r.setHTTPMethod(*m->asString());
    }
    auto headers = headersFrom(v.get("headers"));
    if (!headers) return std::nullopt;
    r.headers_ = *headers;
    if (const Value *b = v.get("body")) {
        if (!b->asData()) return std::nullopt;
        r.setHTTPBody(*b->asData());
    }
    if (const Value *t = v.get("timeout")) {
        // NaN and infinity are refused, so a decoded timeout is always finite.
        if (!t->asReal() || !std::isfinite(*t->asReal())) return std::nullopt;
        r.timeout_ = *t->asReal();
    }
    if (const Value *c = v.get("cachePolicy")) {
        int64_t p = c->intValue(-1);
        // Checked before the cast, so a number outside 0 to 3 never becomes a policy.
        if (p < 0 || p > 3) return std::nullopt;
        r.cachePolicy_ = static_cast<URLRequestCachePolicy>(p);
    }
    if (const Value *c = v.get("allowsCellularAccess")) {
        if (!c->asBool()) return std::nullopt;
        r.allowsCellular_ = *c->asBool();
    }
    if (const Value *s = v.get("networkServiceType")) {
        if (!s->asInt()) return std::nullopt;
        r.serviceType_ = static_cast<URLRequestNetworkServiceType>(*s->asInt());
    }
    if (const Value *i = v.get("boundInterface")) {
        if (!i->asString()) return std::nullopt;
        r.boundInterface_ = *i->asString();
    }
    if (const Value *p = v.get("pipelining")) {
        if (!p->asBool()) return std::nullopt;
        r.pipelining_ = *p->asBool();
    }
    return r;
}

std::string URLRequest::description() const {
    return platform::format("<URLRequest %s %s>", method_, url_.absoluteString());
}

URLResponse::URLResponse(URL url, int statusCode, std::string httpVersion, HTTPHeaderFields headers)
    : url_(std::move(url)), status_(statusCode), version_(std::move(httpVersion)), headers_(std::move(headers)) {}

int64_t URLResponse::expectedContentLength() const {
    auto v = headers_.get("Content-Length");
    // Returns -1 for unknown. Only digits are taken, 18 at most, so stoll can neither throw nor
    // overflow 64 bits. "1024" gives 1024, but "+5" and a merged "10, 10" give -1.
    if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos || v->size() > 18) return -1;
    return std::stoll(*v);
}

std::string URLResponse::MIMEType() const {
    auto v = headers_.get("Content-Type");
    if (!v) return {};
    // Parameters are cut off, then blanks trimmed and case lowered: "Text/HTML ; charset=utf-8"
    // becomes "text/html". Without a semicolon the whole value is taken.
    std::string t = v->substr(0, v->find(';'));
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(0, 1);
    // tolower is undefined for negative values other than EOF, which a plain char may hold, hence
    // the unsigned cast.
    for (char &c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

Value URLResponse::toValue() const {
    Value v = Value::dictionary();
    v.set("url", url_.absoluteString());
    v.set("statusCode", static_cast<int64_t>(status_));
    v.set("httpVersion", version_);
    v.set("headers", headersValue(headers_));
    return v;
}

std::optional<URLResponse> URLResponse::fromValue(const Value &v) {
    if (!v.isDictionary()) return std::nullopt;
    const Value *url = v.get("url");
    std::optional<URL> parsed = url && url->asString() ? URL::fromString(*url->asString()) : std::nullopt;
    const Value *status = v.get("statusCode");
    // Unlike the version and headers, the status is required. Its range is tested before it is
    // narrowed to int below.
    if (!parsed || !status || !status->asInt() || *status->asInt() < 0 || *status->asInt() > 999) return std::nullopt;
    const Value *version = v.get("httpVersion");
    if (version && !version->asString()) return std::nullopt;
    auto headers = headersFrom(v.get("headers"));
    if (!headers) return std::nullopt;
    // An absent version is read as HTTP/1.1.
    return URLResponse(*parsed, static_cast<int>(*status->asInt()), version ? *version->asString() : "HTTP/1.1",
                       *headers);
}

std::string URLResponse::description() const {
    return platform::format("<URLResponse %d %s>", status_, url_.absoluteString());
}

}  // namespace platform::urlload
