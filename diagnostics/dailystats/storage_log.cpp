/*
 * Fetches the flash controller's lists from its driver and turns them into log records.
 * DumpStorageStructuredLog drives a run: it works out the write amplification, decides whether the
 * validity list is wanted, opens the driver, and for each supported list asks for the size,
 * fetches the data and hands the buffer to a Log callback. The globals carry the amplification and
 * that decision to LogValidityList, so they must be set before the lists are fetched. Telemetry
 * and defects go out as structured records, while the validity list goes through NLW_WriteLog,
 * which holds back a log written within the past week. QSPParseSnapshotBuffer stands apart from
 * this path and formats records its caller supplies.
 */
#include "diagnostics/dailystats/storage_log.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diagnostics/dailystats/ad_report.h"
#include "diagnostics/dailystats/daily_log.h"
#include "diagnostics/dailystats/nand_info.h"
#include "diagnostics/dailystats/qsp_stats.h"
#include "platform/analytics/analytics.h"
#include "platform/analytics/log_submission.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/devreg.h"
#include "platform/dispatch/clock.h"
#include "platform/locale/locale.h"
#include "platform/prefs/prefs.h"

namespace diagnostics {

// Read at the start of a dump and passed on as the force argument of ValidityListWanted, so true
// wants the validity list at any amplification.
bool gForceCollectionSet = false;
// Recomputed by each dump that reaches the decision; while false, LogValidityList accepts its
// buffer without reading it.
bool gNeedValidityList = false;
// Both amplifications are reset to 0 at the start of a dump, so a failed statistics query can't
// leave the previous run's figures in the log.
double gCurrentUserWamp = 0;
double gCurrentSysWamp = 0;

namespace {

using platform::Value;
namespace devreg = platform::devreg;

// Builds the word byte by byte, so the result doesn't depend on the host's byte order or on
// alignment. The casts come before the shifts because a promoted int could not hold a top byte of
// 0x80 or more shifted by 24. Bytes 01 02 00 00 give 513.
uint32_t word32(const uint8_t *at) { return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24; }

// Widening to 64 bits first keeps large counters positive: 0xFFFFFFFF is stored as 4294967295, not
// -1.
Value number32(uint32_t v) { return Value(int64_t{v}); }

// One run of a decoder: count slots from slot, taken from the raw words from raw.
struct CopyRun {
    // All three are counted in 32-bit words, not bytes: slot and raw are indexes, count a length.
    uint16_t slot, count, raw;
};

// The run {20, 2, 117} copies raw words 117 and 118 to slots 20 and 21. Slots without a run, such
// as 23 to 32 here, keep what the caller put there.
const CopyRun kParseCountersAlgoGeneric[] = {
    {0, 19, 0}, {19, 1, 37}, {20, 2, 117}, {22, 1, 91}, {33, 8, 20}, {41, 1, 19}, {42, 1, 116}, {43, 1, 90}, {44, 1, 120}, {45, 1, 119}, {56, 8, 28}, {65, 1, 104}, {66, 7, 38}, {73, 1, 89}, {74, 1, 105}, {75, 2, 114}, {103, 20, 45}, {125, 20, 67}, {145, 12, 92}, {157, 8, 106},
};
// Unlike the other tables, this one fills slots within 23-32 and 77-102 and also 167-168, which is
// why kSlotGroups has a separate count for G4X and a group for that kind alone.
const CopyRun kParseCountersAlgoGenericS4[] = {
    {0, 8, 0}, {9, 10, 9}, {19, 1, 27}, {20, 2, 105}, {22, 1, 79}, {25, 4, 115}, {29, 1, 8}, {30, 2, 120}, {32, 1, 110}, {41, 1, 19}, {42, 1, 104}, {43, 1, 78}, {44, 1, 108}, {45, 1, 107}, {46, 1, 122}, {56, 3, 20}, {60, 3, 23}, {65, 1, 92}, {66, 2, 28}, {74, 1, 93}, {75, 2, 102}, {78, 3, 30}, {81, 1, 77}, {82, 3, 112}, {85, 1, 126}, {86, 1, 123}, {87, 5, 94}, {93, 3, 99}, {96, 1, 109}, {97, 1, 111}, {98, 4, 45}, {102, 1, 26}, {103, 12, 33}, {125, 20, 55}, {145, 12, 80}, {167, 2, 75},
};
const CopyRun kParseCounters1xHynix[] = {
    {0, 4, 256}, {8, 1, 263}, {9, 7, 265}, {17, 2, 273}, {19, 1, 297}, {33, 4, 276}, {41, 1, 275}, {42, 1, 284}, {56, 8, 286}, {65, 1, 16}, {66, 2, 299}, {68, 5, 307}, {74, 1, 10},
};
// The same slots as the table above, but the runs at slots 0 and 33 have six words instead of
// four. The raw indexes of the later blocks are therefore 2 higher after the first of these runs
// and 4 higher after the second: slot 8 moves from 263 to 265, slot 42 from 284 to 288.
const CopyRun kParseCounters1xSandisk[] = {
    {0, 6, 256}, {8, 1, 265}, {9, 7, 267}, {17, 2, 275}, {19, 1, 301}, {33, 6, 278}, {41, 1, 277}, {42, 1, 288}, {56, 8, 290}, {65, 1, 16}, {66, 2, 303}, {68, 5, 311}, {74, 1, 10},
};
// Slots 75 and 76 come from raw words 531 and 532, the highest index in the five tables and well
// inside the 1024 words of a channel.
const CopyRun kParseCounters1y[] = {
    {0, 8, 256}, {8, 1, 265}, {9, 10, 267}, {19, 1, 303}, {20, 2, 390}, {22, 1, 372}, {33, 8, 278}, {41, 1, 277}, {42, 1, 290}, {43, 1, 371}, {44, 1, 393}, {45, 1, 392}, {56, 8, 292}, {65, 1, 21}, {66, 2, 305}, {68, 5, 313}, {73, 1, 370}, {74, 1, 15}, {75, 2, 531}, {103, 20, 318}, {125, 20, 338}, {145, 12, 373},
};

// Nothing is checked against the array sizes here. A table's runs must stay inside the 1024 raw
// words and the 177 slots that LogChannelTelemetry provides.
template <size_t N>
void copyRuns(const CopyRun (&runs)[N], const uint32_t *raw, uint32_t *slots) {
    for (const CopyRun &run : runs)
        for (uint16_t i = 0; i < run.count; ++i) slots[run.slot + i] = raw[run.raw + i];
}

// The slots reported per channel: name, first slot, count (by kind).
struct SlotGroup {
    // Becomes the record key with the index appended, as in "readStage[0]".
    const char *name;
    uint16_t first;
    uint16_t count;       // on G3X and vendor controllers
    // Larger than count for readStage and dspExceptionParameter, whose extra slots only the G4X
    // table fills.
    uint16_t countG4X;
    // A group with one of these set is left out of the other kinds' records altogether, rather
    // than reported as zeros.
    bool g3xOnly, g4xOnly;
};
// Each range must end within the 177 slots: retentionIndication, 165 plus 12, ends exactly there.
// Slot 64 belongs to no group and is not reported.
constexpr SlotGroup kSlotGroups[] = {
    {"readStage", 0, 23, 33, false, false},
    {"initialReadStage", 33, 23, 23, false, false},
    {"nandStageOfLife", 56, 8, 8, false, false},
    {"dspExceptionParameter", 65, 12, 38, false, false},
    {"readStage18NumOfErrorsBin", 103, 12, 12, false, false},
    {"readStage9NumOfErrorsBin", 115, 10, 10, false, false},
    {"readStage10NumOfErrorsBin", 125, 10, 10, false, false},
    {"readStage17NumOfErrorsBin", 135, 10, 10, false, false},
    {"readStage19NumOfErrorsBin", 145, 12, 12, false, false},
    {"algoNANDAccessesBin", 157, 8, 8, true, false},
    {"retentionIndication", 165, 12, 12, false, true},
};
// The position is the word index in the channel's header. A header has eight words, and the last
// is not read.
constexpr const char *kHeaderNames[] = {"RD", "PE", "Max_PE_rate", "t0", "Ret", "block_type", "num_pages"};

// A bad character is reported and counts as 0, so conversion goes on: "4G" becomes 0x40.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    std::printf("unrecognized hex character: %c\n", c);
    return 0;
}

// The string's characters when it is a string that fits the limit.
const std::string *stringCharacteristic(const Value &characteristics, const char *name) {
    const Value *value = characteristics.get(name);
    if (!value) {
        std::fprintf(stderr, "ERROR: Could not determine the %s\n", name);
        return nullptr;
    }
    if (!value->asString()) {
        std::fprintf(stderr, "ERROR: %s is not stored as a CFStringTypeID\n", name);
        return nullptr;
    }
    return value->asString();
}

// The alignment falls back to 4096 when sysconf gives no positive page size, and a size of 0 is
// raised to 1. The result is null on failure and is otherwise released with free.
void *allocatePages(size_t size) {
    const long page = sysconf(_SC_PAGESIZE);
    void *buffer = nullptr;
    return posix_memalign(&buffer, size_t(page > 0 ? page : 4096), size ? size : 1) == 0 ? buffer : nullptr;
}

using ListCallback = bool (*)(const void *buffer, size_t size, const Value &characteristics);
// One fetch to make: the getter names the selectors, index goes into the request flags, and the
// callback consumes the data.
struct ListEntry {
    const QSPSelectorPair *(*getter)();
    ListCallback callback;
    uint16_t index;
};

// The incoming date counts from the Unix epoch and the formatter from that of Value::Date, hence
// the subtraction. The fixed en_US_POSIX locale keeps the pattern's output independent of the
// user's regional settings.
std::string dateText(platform::dispatch::Date date) {
    const double seconds = std::chrono::duration<double>(date.time_since_epoch()).count();
    return platform::locale::formatDateWithPattern(seconds - Value::Date::kUnixOffset, "yyyy-MM-dd HH:mm:ss Z",
                                                   "en_US_POSIX");
}

// Gives "key:value", or an empty string for a kind that isn't logged, which NLW_WriteLog then
// drops. Reals are tested before numbers in general so that they get two decimals: 1.5 becomes
// "1.50".
std::string entryText(const std::string &key, const Value &value) {
    char buffer[64];
    if (value.isReal()) {
        std::snprintf(buffer, sizeof buffer, "%.2lf", value.realValue());
        return key + ":" + buffer;
    }
    if (value.isNumber()) return key + ":" + value.description();
    // Elements are joined with commas, and a single number among them is enough to keep the entry.
    // An empty array, or one without numbers, falls through to the empty string.
    if (const Value::Array *array = value.asArray()) {
        bool number = false;
        std::string joined;
        for (size_t i = 0; i < array->size(); ++i) {
            number = number || (*array)[i].isNumber();
            joined += (i ? "," : "") + (*array)[i].description();
        }
        if (number) return key + ":" + joined;
    }
    return {};
}

}  // namespace

void parseCountersAlgoGeneric(const uint32_t *raw, uint32_t *slots) { copyRuns(kParseCountersAlgoGeneric, raw, slots); }
void parseCountersAlgoGenericS4(const uint32_t *raw, uint32_t *slots) {
    copyRuns(kParseCountersAlgoGenericS4, raw, slots);
}
void parseCounters1xHynix(const uint32_t *raw, uint32_t *slots) { copyRuns(kParseCounters1xHynix, raw, slots); }
void parseCounters1xSandisk(const uint32_t *raw, uint32_t *slots) { copyRuns(kParseCounters1xSandisk, raw, slots); }
void parseCounters1y(const uint32_t *raw, uint32_t *slots) { copyRuns(kParseCounters1y, raw, slots); }

// The kind decides first, and the two codes matter only for Vendor. The vendor constants end in 00
// because the caller clears the low byte; an uncleared code would miss them. Unlisted codes get
// parseCounters1y rather than an error.
ChannelDecoder telemetryDecoderFor(TelemetryKind kind, uint16_t manufacturer, uint32_t vendor) {
    if (kind == TelemetryKind::G3X) return parseCountersAlgoGeneric;
    if (kind == TelemetryKind::G4X) return parseCountersAlgoGenericS4;
    if (manufacturer == 0xAD82 && vendor == 0x52232100) return parseCounters1xHynix;
    if (manufacturer == 0x4582 && (vendor == 0x60DE5700 || vendor == 0x603A5700)) return parseCounters1xSandisk;
    return parseCounters1y;
}

// Reads at most two digits. A single digit lands in the low half, so "7" is 0x07, and a count of 0
// gives 0.
uint8_t hexStringToByte(const char *characters, size_t count) {
    uint8_t value = 0;
    for (size_t i = 0; i < count && i < 2; ++i) value = uint8_t(value << 4 | hexDigit(characters[i]));
    return value;
}

// Works in pairs from the left, up to eight digits. An odd last digit still takes a whole byte:
// "ABC" gives 0xAB0C, not 0xABC.
uint32_t hexStringToInt32(const char *characters, size_t count) {
    count = std::min<size_t>(count, 8);
    uint32_t value = 0;
    for (size_t at = 0; at < count; at += 2)
        value = value << 8 | hexStringToByte(characters + at, std::min<size_t>(2, count - at));
    return value;
}

std::string GetCrashReporterKey() {
    return platform::devicefacts::stringAnswer("InverseDeviceID").value_or("error");
}

bool LogValidityList(const void *buffer, size_t size, const Value &) {
    // A list that isn't wanted is no failure, so the dump's result stays as it was.
    if (!gNeedValidityList) return true;
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    // Word 0 is the entry count n and word 1 the count c of two-word items that precede the
    // entries; three header words come before both. With c = 2 and n = 3 the buffer needs 4 * (3 +
    // 4 + 15) = 88 bytes and the entries start at byte 28. The 64-bit counts keep this sum from
    // wrapping.
    const uint64_t n = size >= 4 ? word32(bytes) : 0;
    const uint64_t c = size >= 8 ? word32(bytes + 4) : 0;
    if (n == 0 || !buffer || size < 4 * (3 + 2 * c + 5 * n)) {
        std::fprintf(stderr, "data cannot be parsed\n");
        return false;
    }
    Value::Dictionary log{{"IntermediateWamp", Value(gCurrentSysWamp)}, {"UserWamp", Value(gCurrentUserWamp)}};
    DumpNANDInfo(log);
    const uint8_t *entries = bytes + 4 * (3 + 2 * c);
    Value::Array lists[16];
    for (uint64_t i = 0; i < n; ++i) {
        // An entry is five words: the first picks the list, the second is the value appended to
        // it, and the other three are not read. The bound protects the array, so entries for list
        // 16 or above are dropped silently.
        const uint32_t list = word32(entries + 20 * i);
        if (list < 16) lists[list].push_back(number32(word32(entries + 20 * i + 4)));
    }
    for (int list = 0; list < 16; ++list)
        if (!lists[list].empty()) log["ValidityList[" + std::to_string(list) + "]"] = Value(std::move(lists[list]));
    // NLW_WriteLog returns nothing, so the true below means the buffer was parsed, not that a log
    // was written.
    NLW_WriteLog(kStorageStatusLogType, &log);
    return true;
}

bool LogChannelTelemetry(const void *buffer, size_t size, const Value &characteristics) {
    std::vector<uint32_t> record(kNormalisedChannelSlots);
    if (!characteristics.isDictionary()) {
        std::fprintf(stderr, "ERROR: Could not parse the Device Characteristics dictionary\n");
        return false;
    }
    const std::string *chip = stringCharacteristic(characteristics, "chip-id");
    if (!chip) return false;
    if (chip->size() >= 64) {
        std::fprintf(stderr,
                     "ERROR: Unable to obtain %s as conversion from the UniChar contents of CFString failed, or the "
                     "buffer of %d bytes is too small\n",
                     "chip-id", 64);
        return false;
    }
    // A chip other than these two is not an error; its decoder is then chosen by the maker's
    // codes.
    const TelemetryKind kind = *chip == "G3X" ? TelemetryKind::G3X
                               : *chip == "G4X" ? TelemetryKind::G4X
                                                : TelemetryKind::Vendor;
    const std::string *maker = stringCharacteristic(characteristics, "manufacturer-id");
    if (!maker) return false;
    // Four characters make the maker's code; a shorter one names none.
    if (maker->size() < 4) {
        std::fprintf(stderr, "ERROR: Could not determine the %s\n", "manufacturer-id");
        return false;
    }
    const auto manufacturer = uint16_t(hexStringToInt32(maker->data(), 4));
    // Up to eight digits after the maker's four, with the low byte cleared for
    // telemetryDecoderFor. "AD825223214F" gives manufacturer 0xAD82 and vendor 0x52232100. With
    // exactly four characters the vendor is 0.
    const uint32_t vendor = hexStringToInt32(maker->data() + 4, std::min<size_t>(8, maker->size() - 4)) & ~0xFFu;
    const Value *buses = characteristics.get("num-bus");
    // The upper limit also keeps the size product below from overflowing 64 bits. Zero channels
    // pass: with a non-null buffer nothing is submitted and the result is true.
    if (!buses || !buses->isNumber() || buses->intValue(-1) < 0 || buses->intValue(-1) > INT32_MAX) {
        std::fprintf(stderr, "ERROR: could not determine the number of channels\n");
        return false;
    }
    const auto b = uint64_t(buses->intValue());
    // Each channel needs 4096 bytes of counters and 32 of header, so two channels need 8256 bytes.
    if (!buffer || size < (kTelemetryChannelBytes + kTelemetryHeaderBytes) * b) {
        std::fprintf(stderr, "ERROR: Attempting to parse beyond the bounds of the buffer\n");
        return false;
    }
    const ChannelDecoder decode = telemetryDecoderFor(kind, manufacturer, vendor);
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    std::vector<uint32_t> raw(kTelemetryChannelBytes / 4);
    for (uint64_t k = 0; k < b; ++k) {
        // Slots the chosen decoder has no run for are reported with this zero.
        std::fill(record.begin(), record.end(), 0);
        for (size_t i = 0; i < raw.size(); ++i) raw[i] = word32(bytes + kTelemetryChannelBytes * k + 4 * i);
        decode(raw.data(), record.data());
        Value::Dictionary channel;
        // The headers follow all the counter blocks instead of being interleaved with them. With
        // two channels, the header of channel 1 is at 8192 + 32 = 8224.
        const uint8_t *header = bytes + kTelemetryChannelBytes * b + kTelemetryHeaderBytes * k;
        for (size_t i = 0; i < std::size(kHeaderNames); ++i) channel[kHeaderNames[i]] = number32(word32(header + 4 * i));
        for (const SlotGroup &group : kSlotGroups) {
            if ((group.g3xOnly && kind != TelemetryKind::G3X) || (group.g4xOnly && kind != TelemetryKind::G4X)) continue;
            const uint16_t count = kind == TelemetryKind::G4X ? group.countG4X : group.count;
            for (uint16_t i = 0; i < count; ++i)
                channel[std::string(group.name) + "[" + std::to_string(i) + "]"] = number32(record[group.first + i]);
        }
        // One record per channel, in channel order.
        platform::analytics::submitRecord(kStorageStructuredRecordType, Value(std::move(channel)));
    }
    return true;
}

bool LogDefectsList(const void *buffer, size_t size, const Value &) {
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    // Every entry the count claims must be in the buffer.
    const uint64_t m = buffer && size >= 12 ? word32(bytes + 8) : 0;
    // The header is three words, of which the first is not read, and each entry takes 28 bytes:
    // two entries need 12 + 56 = 68. The count is 64 bits wide, so a huge claim can't wrap round
    // and pass.
    if (!buffer || size < 12 || size < 12 + 28 * m) {
        std::fprintf(stderr, "ERROR: Attempting to parse beyond the bounds of the buffer\n");
        return false;
    }
    // The factory count goes out as a record of its own, even when no entries follow.
    platform::analytics::submitRecord(kStorageStructuredRecordType,
                                      Value(Value::Dictionary{{"Factory Count", number32(word32(bytes + 4))}}));
    for (uint64_t i = 0; i < m; ++i) {
        const uint8_t *entry = bytes + 12 + 28 * i;
        // Bus and CE share this word, low and high half: 0x00030001 is bus 1, CE 3. The
        // temperature further down is a signed byte, so 0xF6 is reported as -10.
        const uint32_t busCE = word32(entry);
        platform::analytics::submitRecord(
            kStorageStructuredRecordType,
            Value(Value::Dictionary{{"Bus", number32(busCE & 0xFFFF)},
                                    {"CE", number32(busCE >> 16)},
                                    {"CAU", number32(word32(entry + 4))},
                                    {"Block", number32(word32(entry + 8))},
                                    {"Cycle", number32(word32(entry + 12))},
                                    {"Reason", number32(word32(entry + 16))},
                                    {"Page", number32(word32(entry + 20))},
                                    {"Temperature", Value(int64_t{int8_t(entry[24])})}}));
    }
    return true;
}

void NLW_WriteLog(const std::string &logType, const Value::Dictionary *dictionary) {
    const auto now = platform::dispatch::currentDate();
    const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    const Value last = platform::prefs::copyValue(kDailyStatsDomain, kLastStorageLogKey);
    // Only a date of the past week skips: one ahead of now (a clock set back
    // since) is no recent log.
    if (auto date = last.asDate(); date && date->unixTime() <= nowSeconds && nowSeconds - date->unixTime() < 604800) {
        const auto lastDate = platform::dispatch::Date(std::chrono::duration_cast<platform::dispatch::Date::duration>(
            std::chrono::duration<double>(date->unixTime())));
        dailyLog().notice("NANDLogWriter:Last written at %@ current %@ :skipped", dateText(lastDate), dateText(now));
        return;
    }
    // Without a dictionary nothing is written and the stored date stays, so the week does not
    // start over.
    if (!dictionary) return;
    std::string entries;
    // Entries are separated by semicolons, as in "IntermediateWamp:0.00;UserWamp:1.25". Empty ones
    // are skipped before the separator is added, so none is doubled.
    for (const auto &[key, value] : *dictionary) {
        const std::string entry = entryText(key, value);
        if (!entry.empty()) entries += (entries.empty() ? "" : ";") + entry;
    }
    char pid[16];
    std::snprintf(pid, sizeof pid, "%d", int(getpid()));
    const std::string date = dateText(now);
    const std::string line = date + " " + program_invocation_short_name + "[" + pid + "]: " + entries + "\n";
    const auto identity = platform::analytics::crashReporterIdentity();
    const std::string text = "System ID: " + identity.systemID + "\nHardware Model: " + identity.hardwareModel +
                             "\nOS Version: " + identity.systemVersion + "\nDate: " + date +
                             "\nIncident ID: " + platform::analytics::newIncidentID() +
                             "\nCrashReporter Key: " + GetCrashReporterKey() + "\n\n" + line;
    platform::Error error;
    // The text is complete before this call, so the callback only copies bytes. Its loop carries
    // on after a short write or an interrupted one, and treats a write of 0 bytes as failure so
    // that it can't spin.
    const bool written = platform::analytics::writeLogForSubmission(
        logType, kStorageStatusLogName, Value(), [&](int fd) {
            size_t done = 0;
            while (done < text.size()) {
                const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                done += size_t(n);
            }
            return true;
        },
        &error);
    // Returning before the date is stored lets the next dump try again instead of waiting out the
    // week.
    if (!written) {
        dailyLog().error("cannot write the storage status log: %@", error);
        return;
    }
    // Stores the time taken on entry, the same one the log text shows.
    platform::prefs::setValue(kDailyStatsDomain, kLastStorageLogKey, Value(Value::Date::fromUnixTime(nowSeconds)));
    platform::prefs::synchronize(kDailyStatsDomain);
}

// Both figures are erased blocks times block size in 4096-byte units, divided by host writes. With
// 16384-byte pages, 256 pages per block, 1000 erases and 512000 host writes, the user figure is
// 1024 * 1000 / 512000 = 2.0.
void ComputeWriteAmplification(const QSPStatsContext &cxt, float *user, float *sys) {
    const uint32_t perBlock = cxt.bytesPerPage * cxt.pagesPerVirtualBlock;  // a 32-bit product
    *user = float(double(perBlock / 4096) * double(cxt.bandErases) / double(cxt.hostWrites));
    // These two statistics have no field in the context and are looked up by name in the parallel
    // lists. A missing one stays 0 and makes the intermediate figure 0; if a name occurs twice,
    // the last value counts.
    uint64_t p = 0, e = 0;
    for (size_t i = 0; i < cxt.statNames.size() && i < cxt.statValues.size(); ++i) {
        if (cxt.statNames[i].text == "pagesPerVirtualBlockSlc") p = cxt.statValues[i].value;
        else if (cxt.statNames[i].text == "intermediateBandErases") e = cxt.statValues[i].value;
    }
    // Multiplying before dividing keeps small pages from rounding to 0: 64 pages of 2048 bytes
    // give 32 units.
    const uint64_t slc = p * cxt.bytesPerPage / 4096;
    *sys = e != 0 && slc != 0 ? float(double(slc) * double(e) / double(cxt.hostWrites)) : 0.0f;
}

// The comparison is strict, so an amplification of exactly 2.0 doesn't reach the default
// threshold. A preference that isn't a real number, or lies outside the open range 0 to 10, is
// ignored in favour of that default.
bool ValidityListWanted(double userWamp, bool force) {
    const Value threshold = platform::prefs::copyValue("com.ovrin.NANDInfo", "userWAmp");
    if (threshold.isReal() && threshold.realValue() > 0 && threshold.realValue() < 10)
        return force || userWamp > threshold.realValue();
    return force || userWamp > 2.0;
}

bool DumpStorageStructuredLog(bool all) {
    gCurrentUserWamp = gCurrentSysWamp = 0;
    bool need = gForceCollectionSet;
    {
        QSPStatsContext cxt;
        const NandExporter *row = nullptr;
        float user = 0, sys = 0;
        // Failed statistics don't end the dump. The amplification stays 0, which passes no
        // threshold, so the validity list is then wanted only when forced.
        if (QueryStorageStatistics(&row, &cxt)) {
            ComputeWriteAmplification(cxt, &user, &sys);
            row->release(&cxt);
        }
        gCurrentUserWamp = user;
        gCurrentSysWamp = sys;
    }
    need = ValidityListWanted(gCurrentUserWamp, need);
    // Must be set before the loop below, where LogValidityList reads it.
    gNeedValidityList = need;

    const NandExporter *row = nullptr;
    // The handle is ours from here on, so every return below has to release it, and close the
    // connection too once that is open.
    const devreg::io_service_t service = findNandExporter(&row);
    if (!service) {
        std::fprintf(stderr, "Could not get matching DevReg service for exporting classes\n");
        return false;
    }
    devreg::io_connect_t connect = 0;
    if (devreg::IOServiceOpen(service, 0, &connect) != devreg::kIOReturnSuccess) {
        std::fprintf(stderr, "Could not get connection to service\n");
        devreg::IOObjectRelease(service);
        return false;
    }
    const Value characteristics = devreg::IORegistryEntrySearchCFProperty(
        service, devreg::kIOServicePlane, row->characteristicsKey,
        devreg::kIORegistryIterateRecursively | devreg::kIORegistryIterateParents);
    // Although only the telemetry callback uses the characteristics, their absence ends the dump
    // for all the lists.
    if (characteristics.isNull()) {
        std::fprintf(stderr, "failed to create dictionary");
        devreg::IOServiceClose(connect);
        devreg::IOObjectRelease(service);
        return false;
    }
    // The order of insertion is the order of logging. A null getter in the row means the driver
    // has no such list; that is only reported and doesn't make the result false.
    std::vector<ListEntry> entries;
    if (row->bandStatsSelectors) entries.push_back({row->bandStatsSelectors, LogValidityList, 0});
    else std::fprintf(stderr, "Validity list retrieval is not supported\n");
    // The same selectors are used three times, with sub-list indexes 0, 1 and 2.
    if (row->telemetryListSelectors)
        for (uint16_t index : {0, 1, 2}) entries.push_back({row->telemetryListSelectors, LogChannelTelemetry, index});
    else std::fprintf(stderr, "Telemetry list retrieval is not supported\n");
    if (row->defectsListSelectors) entries.push_back({row->defectsListSelectors, LogDefectsList, 0});
    else std::fprintf(stderr, "Defects list retrieval is not supported\n");

    bool result = true;
    for (size_t i = 0; i < entries.size(); ++i) {
        const QSPSelectorPair *pair = entries[i].getter();
        if (!pair) {
            result = false;
            continue;
        }
        // The index sits above the two low flag bits: index 2 with "all" set gives 2 << 2 | 2 =
        // 10, and the size query adds bit 0 for 11.
        const auto flags = uint16_t(entries[i].index << 2 | (all ? kQSPRequestAll : 0));
        uint32_t size = 0;
        size_t outSize = sizeof size;
        const QSPRequest sizeQuery = QSPMakeRequest(pair->sizeSelector, flags | kQSPRequestSizeQuery);
        const devreg::IOReturn status = devreg::IOConnectCallStructMethod(connect, row->sizeQueryMethod, sizeQuery.bytes,
                                                                          kQSPRequestSize, &size, &outSize);
        // A short answer is refused as well, since size would then be only partly filled in.
        if (status != devreg::kIOReturnSuccess || outSize < sizeof size) {
            std::fprintf(stderr, "IOConnectCallStructMethod failed with status 0x%x on selector index %d\n",
                         unsigned(status), int(i));
            continue;
        }
        // An empty list is no failure; there is simply nothing to fetch.
        if (size == 0) continue;
        void *buffer = allocatePages(size);
        if (!buffer) {
            std::fprintf(stderr, "Could not malloc %zd bytes", size_t(size));
            result = false;
            continue;
        }
        // Holds the capacity going in and the delivered length coming out. The callback gets this
        // length rather than size, so its bounds checks cover what the driver really returned.
        size_t got = size;
        const QSPRequest data = QSPMakeRequest(pair->dataSelector, flags);
        // The callback stands before "&& result" so that it still runs after an earlier list has
        // failed.
        if (devreg::IOConnectCallStructMethod(connect, row->dataMethod, data.bytes, kQSPRequestSize, buffer, &got) !=
            devreg::kIOReturnSuccess)
            std::fprintf(stderr, "Could not retrieve data from driver for selector %u\n", pair->dataSelector);
        else
            result = entries[i].callback(buffer, got, characteristics) && result;
        std::free(buffer);
    }
    // A failed close is reported but leaves the result alone, as the lists have been handled by
    // then.
    if (devreg::IOServiceClose(connect) != devreg::kIOReturnSuccess)
        std::fprintf(stderr, "Could not close connection to service\n");
    devreg::IOObjectRelease(service);
    return result;
}

int QSPParseSnapshotBuffer(const void *records, size_t byteCount, char *out, size_t *length) {
    if (!out || !length) return 0;
    static const char *const kLegend[] = {
        "T   - Timestamp",
        "E   - Erased bands during this time interval",
        "HR  - Host Reads (in 4k sectors)",
        "HW  - Host Writes (in 4k sectors)",
        "NR  - Nand Reads (in 4k sectors)",
        "NW  - Nand Writes (in 4k sectors)",
        "TH  - Time in Hysteresis in this time interval (in ms)",
        "GC  - Number of sectors (4k bytes) completed GC in this time interval",
        "W   - Number of wear level bands completed in this time interval",
        "BI  - Bands Intermediate (SLC) PendingErase",
        "BU  - Bands User (MLC) PendingErase",
        "V   - Number of Free Nodes",
        "BF  - Buffer Fragments/BufferHighWater",
        "P   - Percent of time in DoPreempt rather than DoNormal",
        "H   - Qos Delays: Normal/Extreme",
        "X   - Successful expedite commands/Failed expedite commands",
        "L   - Age of the oldest command in ms (calculated every second)/Qos Interval (in 100us units)",
        "C   - Command tags in use by host (Min/Max)S   - Number of free segs",
        "U   - Sectors of host unmaps",
        "RO  - Num read ops for this time interval: priority0/priority1/...",
        "RL  - Total Read Latency (in us) for this time interval: priority0/priority1/...",
        "RM  - Max Read Latency (int us) for this time interval: priority0/priority1/...",
        "WO  - Num write ops for this time interval: priority0/priority1/...",
        "WL  - Total write latency (in us) for this time interval: priority0/priority1/...",
        "WM  - Max write latency (in us) for this time interval: priority0/priority1/...",
    };
    std::string text = "Key: \n";
    for (const char *line : kLegend) text += std::string(line) + "\n";
    text += "\n";
    const auto *bytes = static_cast<const uint8_t *>(records);
    // Only whole records count: 600 bytes hold two of 252, and the remaining 96 are ignored. Null
    // records give the legend alone, which is still a success.
    const size_t count = records ? byteCount / kSnapshotRecordBytes : 0;
    char line[1024];
    for (size_t r = 0; r < count; ++r) {
        const uint8_t *record = bytes + kSnapshotRecordBytes * r;
        // Takes a word index, not a byte offset. A record has 63 words, and the highest one used
        // below is 54.
        auto w = [&](int index) { return unsigned(word32(record + 4 * index)); };
        // Per priority p: operations, total latency, maximum latency.
        auto group = [&](int base, int what, const char *first, const char *rest) {
            std::string out;
            char value[32];
            // Each priority has three consecutive words. With base 14, what 1 and p 2 this reads
            // word 14 + 6 + 1 = 21. The first value has its own format because it takes no leading
            // slash.
            for (int p = 0; p < 4; ++p) {
                std::snprintf(value, sizeof value, p == 0 ? first : rest, w(base + 3 * p + what));
                out += value;
            }
            return out;
        };
        // Milliseconds shown as seconds with two decimals, cut rather than rounded: 12345 prints
        // as 12.34.
        const unsigned th = w(39);
        // The arguments follow the legend's order, not the record's, so format and word list must
        // be changed together. The 26 numbers have at most ten digits each and fit easily in the
        // line buffer.
        int n = std::snprintf(line, sizeof line,
                              "T=%04u E=%02u HR=%4u HW=%4u NR=%4u NW=%4u TH=%8u.%02u GC=%4u W=%2u BI=%3u BU=%3u "
                              "V=%5u BF=%2u/%2u P=%2u H=%2u/%2u X=%2u/%2u L=%3u/%3u C=%2u/%2u S=%4u U=%8u",
                              w(0), w(26), w(27), w(28), w(29), w(30), th / 1000, (th % 1000) / 10, w(31), w(33),
                              w(36), w(37), w(45), w(47), w(48), w(1), w(41), w(40), w(50), w(51), w(43), w(44),
                              w(53), w(54), w(42), w(52));
        if (n < 0) return 0;
        std::string full = line;
        // Read figures start at word 14 and write figures at word 2, so the writes come first in
        // the record but last in the line.
        full += " RO=" + group(14, 0, "%4u", "/%4u") + " RL=" + group(14, 1, "%7u", "/%7u") +
                " RM=" + group(14, 2, "%5u", "/%5u") + " WO=" + group(2, 0, "%4u", "/%4u") +
                " WL=" + group(2, 1, "%7u", "/%7u") + " WM=" + group(2, 2, "%5u", "/%5u");
        text += (r ? "\n" : "") + full;
    }
    text += "\n";
    // The size is checked before anything is copied, so a buffer that is too small leaves both out
    // and *length untouched.
    if (text.size() > *length) return 0;
    // No terminating zero is added; the caller has to go by *length.
    std::memcpy(out, text.data(), text.size());
    *length = text.size();
    return 1;
}

}  // namespace diagnostics
