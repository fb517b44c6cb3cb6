#include "platform/braillekit/braille_kit.h"

#include <fcntl.h>
#include <liblouis/liblouis.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/utf8.h"
#include "platform/log/log.h"

namespace platform::braillekit {

enum Mode : size_t { kGrade1 = 0, kGrade2 = 1, kComputer = 2, kModeCount = 3 };

struct BRLTRN_Translator {
    bool backward = false;
    // The table list liblouis gets for each mode: display table, then table.
    std::array<std::string, kModeCount> tableLists;
};

namespace {

static_assert(sizeof(widechar) == sizeof(BRLTRN_WCHAR), "liblouis must be built with 32-bit characters");

constexpr size_t kMaxTableFileBytes = 64 * 1024;
constexpr size_t kMaxTableNameBytes = 128;
constexpr size_t kMaxInputUnits = 0xFFFF;
// liblouis's output of one unit stays far below this.
constexpr size_t kMaxRunOutputGrowth = 16;

const log::Handle &logger() {
    static const auto *h = new log::Handle("com.ovrin.braillekit", "Kit");
    return *h;
}

// liblouis keeps its compiled tables in one process-wide cache without
// locks of its own.
std::mutex &louisMutex() {
    static auto *m = new std::mutex;
    return *m;
}

void louisLog(logLevels level, const char *message) {
    if (level >= LOU_LOG_ERROR) logger().error("liblouis: %s", message ? message : "");
    else logger().debug("liblouis: %s", message ? message : "");
}

void registerLogOnce() {
    static std::once_flag once;
    std::call_once(once, [] { lou_registerLogCallback(&louisLog); });
}

std::optional<std::string> narrowPath(const BRLTRN_WCHAR *path) {
    if (!path) return std::nullopt;
    std::string out;
    for (size_t i = 0; path[i] != 0; ++i) {
        const uint32_t c = path[i];
        if (out.size() > 4096 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        appendUTF8(out, c);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> readSmallFile(const std::string &path) {
    // Without waiting: a pipe or device put where a table file should be is
    // refused, not opened until something writes into it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return text;
        }
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > kMaxTableFileBytes) {
            ::close(fd);
            return std::nullopt;
        }
    }
}

// "key value" lines; false on a line of another shape.
bool parseLines(std::string_view text, const std::function<bool(std::string_view, std::string_view)> &take) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        auto trim = [](std::string_view s) {
            while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
            while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
            return s;
        };
        line = trim(line);
        if (line.empty()) continue;
        const size_t gap = line.find_first_of(" \t");
        if (gap == std::string_view::npos) return false;
        if (!take(line.substr(0, gap), trim(line.substr(gap)))) return false;
    }
    return true;
}

// A name liblouis finds on its own table path: never a path, so a table
// file cannot make it read any other file.
bool isTableName(std::string_view name) {
    if (name.empty() || name.size() > kMaxTableNameBytes || name.front() == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool isCodeLetter(uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isCodeDigit(uint32_t c) { return c >= '0' && c <= '9'; }

// The US closing the code that starts with the FS at i (a letter, then
// letters and digits), or 0 when the FS starts none.
size_t codeEnd(const BRLTRN_WCHAR *input, size_t i, size_t n) {
    size_t j = i + 1;
    if (j >= n || !isCodeLetter(input[j])) return 0;
    while (j < n && (isCodeLetter(input[j]) || isCodeDigit(input[j]))) ++j;
    if (j < n && j > i + 1 && input[j] == kBRLTRN_US) return j;
    return 0;
}

// One run of text through liblouis: its output appended to out, and where
// each of its units lands in out.
int translateRun(const BRLTRN_Translator &t, Mode mode, const BRLTRN_WCHAR *run, size_t length,
                 std::vector<BRLTRN_WCHAR> &out, int *positions) {
    std::vector<widechar> in(run, run + length);
    std::vector<int> outputPos(length, 0);
    size_t capacity = length * 4 + 32;
    for (;;) {
        std::vector<widechar> buffer(capacity);
        int inlen = static_cast<int>(length);
        int outlen = static_cast<int>(capacity);
        int ok;
        {
            std::lock_guard lock(louisMutex());
            const char *list = t.tableLists[mode].c_str();
            ok = t.backward ? lou_backTranslate(list, in.data(), &inlen, buffer.data(), &outlen, nullptr, nullptr,
                                                outputPos.data(), nullptr, nullptr, 0)
                            : lou_translate(list, in.data(), &inlen, buffer.data(), &outlen, nullptr, nullptr,
                                            outputPos.data(), nullptr, nullptr, 0);
        }
        if (!ok || outlen < 0 || static_cast<size_t>(outlen) > capacity) return kBRLTRN_ErrorTranslation;
        if (static_cast<size_t>(inlen) < length) {
            // The buffer ran out before the input did.
            if (capacity >= length * kMaxRunOutputGrowth + 32) return kBRLTRN_ErrorTranslation;
            capacity *= 2;
            continue;
        }
        const size_t base = out.size();
        for (size_t k = 0; k < length; ++k) {
            const int p = outputPos[k];
            positions[k] = static_cast<int>(base) + (p < 0 ? 0 : p > outlen ? outlen : p);
        }
        out.insert(out.end(), buffer.begin(), buffer.begin() + outlen);
        return kBRLTRN_Success;
    }
}

}  // namespace

int BRLTRN_CreateW(const BRLTRN_WCHAR *btbPath, const BRLTRN_WCHAR *sctPath, BRLTRN_HANDLE *handle,
                   uint32_t options, const BRLTRN_WCHAR *characterTablePath) {
    if (!handle || options != 0) return kBRLTRN_ErrorArgument;
    const auto btb = narrowPath(btbPath), sct = narrowPath(sctPath), chitab = narrowPath(characterTablePath);
    if (!btb || !sct || !chitab) return kBRLTRN_ErrorArgument;
    const auto btbText = readSmallFile(*btb), sctText = readSmallFile(*sct), chitabText = readSmallFile(*chitab);
    if (!btbText || !sctText || !chitabText) return kBRLTRN_ErrorTableFile;
    registerLogOnce();

    std::optional<bool> backward;
    std::array<std::string, kModeCount> tables;
    bool parsed = parseLines(*btbText, [&](std::string_view key, std::string_view value) {
        if (key == "direction") {
            if (value == "forward") backward = false;
            else if (value == "backward") backward = true;
            else return false;
            return true;
        }
        size_t mode = key == "grade1" ? kGrade1 : key == "grade2" ? kGrade2 : key == "computer" ? kComputer : kModeCount;
        if (mode == kModeCount || !isTableName(value)) return false;
        tables[mode] = std::string(value);
        return true;
    });
    std::string display;
    parsed = parsed && parseLines(*sctText, [&](std::string_view key, std::string_view value) {
        if (key != "display" || !isTableName(value)) return false;
        display = std::string(value);
        return true;
    });
    if (!parsed || !backward || tables[kGrade1].empty() || display.empty()) return kBRLTRN_ErrorTableSyntax;

    auto translator = std::make_unique<BRLTRN_Translator>();
    translator->backward = *backward;
    for (size_t mode = 0; mode < kModeCount; ++mode) {
        const std::string &table = tables[mode].empty() ? tables[kGrade1] : tables[mode];
        translator->tableLists[mode] = display + "," + table;
        std::lock_guard lock(louisMutex());
        if (!lou_getTable(translator->tableLists[mode].c_str())) return kBRLTRN_ErrorTableLoad;
    }
    *handle = translator.release();
    return kBRLTRN_Success;
}

namespace {

// The translation of the whole input, with the output position of each
// input position in positions; what the two entry points share.
int translateWithPositions(BRLTRN_HANDLE handle, const BRLTRN_WCHAR *input, BRLTRN_WCHAR *output,
                           uint16_t outputCapacity, std::optional<uint16_t> inputPosition,
                           std::vector<int> &positions) {
    if (!handle || !input || !output || outputCapacity == 0) return kBRLTRN_ErrorArgument;
    size_t n = 0;
    while (input[n] != 0) {
        if (++n > kMaxInputUnits) return kBRLTRN_ErrorArgument;
    }
    if (inputPosition && *inputPosition > n) return kBRLTRN_ErrorPosition;

    std::vector<BRLTRN_WCHAR> out;
    out.reserve(n * 2 + 16);
    positions.assign(n + 1, 0);
    Mode mode = kGrade1;
    size_t i = 0;
    while (i < n) {
        if (input[i] == kBRLTRN_FS) {
            const size_t end = codeEnd(input, i, n);
            // A code, or a lone FS, goes through as it is.
            const size_t last = end ? end : i;
            for (size_t k = i; k <= last; ++k) {
                positions[k] = static_cast<int>(out.size());
                out.push_back(input[k]);
            }
            if (end) {
                const std::u32string code(input + i + 1, input + end);
                if (code == U"g1") mode = kGrade1;
                else if (code == U"g2") mode = kGrade2;
                else if (code == U"tcs") mode = kComputer;
            }
            i = last + 1;
            continue;
        }
        size_t j = i;
        while (j < n && input[j] != kBRLTRN_FS) ++j;
        if (const int status = translateRun(*handle, mode, input + i, j - i, out, positions.data() + i);
            status != kBRLTRN_Success)
            return status;
        i = j;
    }
    positions[n] = static_cast<int>(out.size());
    if (out.size() + 1 > outputCapacity) return kBRLTRN_ErrorOutputFull;
    std::copy(out.begin(), out.end(), output);
    output[out.size()] = 0;
    return kBRLTRN_Success;
}

}  // namespace

int BRLTRN_TranslateString(BRLTRN_HANDLE handle, const BRLTRN_WCHAR *input, BRLTRN_WCHAR *output,
                           uint16_t outputCapacity, uint16_t inputPosition, uint16_t *outputPosition) {
    std::vector<int> positions;
    const int status = translateWithPositions(handle, input, output, outputCapacity, inputPosition, positions);
    if (status == kBRLTRN_Success && outputPosition) *outputPosition = static_cast<uint16_t>(positions[inputPosition]);
    return status;
}

int BRLTRN_TranslateStringPositions(BRLTRN_HANDLE handle, const BRLTRN_WCHAR *input, BRLTRN_WCHAR *output,
                                    uint16_t outputCapacity, std::vector<uint16_t> *outputPositions) {
    std::vector<int> positions;
    const int status = translateWithPositions(handle, input, output, outputCapacity, std::nullopt, positions);
    if (status == kBRLTRN_Success && outputPositions)
        outputPositions->assign(positions.begin(), positions.end());
    return status;
}

int BRLTRN_Destroy(BRLTRN_HANDLE handle) {
    delete handle;
    return kBRLTRN_Success;
}

}  // namespace platform::braillekit
