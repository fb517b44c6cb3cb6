#include "software/extensions/ex_utilities.h"

namespace software {

using platform::Value;

Value::Array arrayWithValuesInBlock(const Value::Array &values,
                                    const std::function<std::optional<Value>(const Value &)> &block) {
    Value::Array result;
    for (const Value &value : values)
        if (auto mapped = block(value)) result.push_back(std::move(*mapped));
    return result;
}

Value::Dictionary dictionaryChangingTo(const Value::Dictionary &dictionary, const std::string &key, Value value) {
    Value::Dictionary changed = dictionary;
    changed[key] = std::move(value);
    return changed;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int compareVersionString(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            // Compare digit runs by value without converting them, so a run of
            // any length is safe: skip leading zeros, then the longer run is
            // larger, else the first differing digit decides.
            while (i < a.size() && a[i] == '0') ++i;
            while (j < b.size() && b[j] == '0') ++j;
            size_t ai = i, bj = j;
            while (ai < a.size() && isDigit(a[ai])) ++ai;
            while (bj < b.size() && isDigit(b[bj])) ++bj;
            size_t alen = ai - i, blen = bj - j;
            if (alen != blen) return alen < blen ? -1 : 1;
            int order = a.substr(i, alen).compare(b.substr(j, blen));
            if (order != 0) return order < 0 ? -1 : 1;
            i = ai;
            j = bj;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

bool EXPathIsWithin(std::string_view path, std::string_view folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    if (folder.empty() || path.compare(0, folder.size(), folder) != 0) return false;
    return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

std::string EXParentPath(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

}  // namespace software
