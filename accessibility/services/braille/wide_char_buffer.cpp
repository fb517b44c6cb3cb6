/*
 * Translates between Braille ASCII codes and Unicode braille cells through one 64-entry table, and
 * builds and reads the NUL-terminated unit buffers. The table position of a character is its dot
 * pattern, so one direction searches the table and the other indexes it. Buffers come from the C
 * heap and belong to the caller, who gives them back through DBTWideCharBufferFree; the builders
 * return null when allocation fails.
 */
#include "accessibility/services/braille/wide_char_buffer.h"

#include <cstdlib>
#include <cstring>

namespace accessibility {
namespace {

// The Braille ASCII character of each six-dot cell, by its dot bits.
constexpr char kCellCharacters[65] =
    " A1B'K2L@CIF/MSP\"E3H9O6R^DJG>NTQ,*5<-U8V.%[$+X!&;:4\\0Z7(_?W]#Y)=";

}  // namespace

uint32_t ASCIIBrailleToUnicode(uint32_t code) {
    if (code > 255) return 0;
    // Folds the lowercase column onto the uppercase one: 0x61 (a) becomes 0x41 (A), found at table
    // index 1, giving U+2801.
    if (code >= 0x60 && code <= 0x7E) code -= 0x20;
    if (code < 0x20 || code > 0x5F) return 0x2800;
    // The table holds each code from 0x20 to 0x5F exactly once, so after the range check the
    // search cannot come back null.
    const char *at = std::strchr(kCellCharacters, static_cast<int>(code));
    return 0x2800 + static_cast<uint32_t>(at - kCellCharacters);
}

uint32_t UnicodeToASCIIBraille(uint32_t codePoint) {
    if (codePoint < 0x2800 || codePoint > 0x28FF) return 0;
    // The mask drops dots 7 and 8, so U+28C1 gives the same A as U+2801.
    return static_cast<unsigned char>(kCellCharacters[(codePoint - 0x2800) & 0x3F]);
}

DBTWideChar *DBTWideCharBufferOfLength(uint32_t count, int zeroed) {
    // A count of 0 still gets one unit, and the product is taken in size_t.
    const size_t bytes = (static_cast<size_t>(count) ? count : 1) * sizeof(DBTWideChar);
    // The units are cleared just for the value 1; with another value they are indeterminate until
    // written.
    return static_cast<DBTWideChar *>(zeroed == 1 ? std::calloc(1, bytes) : std::malloc(bytes));
}

uint16_t *DBTUniCharBufferOfLength(uint32_t count, int zeroed) {
    const size_t bytes = (static_cast<size_t>(count) ? count : 1) * sizeof(uint16_t);
    return static_cast<uint16_t *>(zeroed == 1 ? std::calloc(1, bytes) : std::malloc(bytes));
}

void DBTWideCharBufferFree(void *buffer) { std::free(buffer); }

uint32_t DBTWideCharBufferLength(const DBTWideChar *buffer) {
    if (!buffer) return 0;
    uint32_t n = 0;
    while (buffer[n] != 0) ++n;
    return n;
}

DBTWideChar *DBTWideCharBufferFromQFString(const std::u16string &string) {
    // The extra unit is for the 0 that the append writes last, so the buffer need not be cleared.
    DBTWideChar *buffer = DBTWideCharBufferOfLength(static_cast<uint32_t>(string.size() + 1), 0);
    if (!buffer) return nullptr;
    DBTAppendQFStringIntoWideCharBufferAtOffset(string, buffer, 0);
    return buffer;
}

std::u16string DBTQFStringFromWideCharBuffer(const DBTWideChar *buffer, uint32_t count) {
    std::u16string out;
    if (!buffer) return out;
    out.reserve(count);
    // The count alone ends the copy; a 0 unit is copied like the others.
    for (uint32_t i = 0; i < count; ++i) out += static_cast<char16_t>(buffer[i]);
    return out;
}

void DBTAppendQFStringIntoWideCharBufferAtOffset(const std::u16string &string, DBTWideChar *buffer, uint32_t offset) {
    for (size_t i = 0; i < string.size(); ++i) buffer[offset + i] = string[i];
    buffer[offset + string.size()] = 0;
}

DBTWideChar *DBTWideCharBufferOfFullPath(const std::string &directory, const std::string &name,
                                         const std::string &extension) {
    const std::string path = directory + "/" + name + "." + extension;
    // Paths are UTF-8; the kit takes code points.
    std::u32string points;
    for (size_t i = 0; i < path.size();) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        // The lead byte gives the number of bytes that follow; a continuation byte in lead
        // position gives -1 and fails the whole path.
        const int extra = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
        // A sequence running past the end of the path is refused before its bytes are read.
        if (extra < 0 || i + static_cast<size_t>(extra) >= path.size() + (extra == 0 ? 1 : 0)) return nullptr;
        // Keeps the lead byte's payload bits: for C3 A9, C3 leaves 3, and shifting in 0x29 gives
        // 0xE9.
        uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(path[i + k]) & 0x3F);
        points += static_cast<char32_t>(cp);
        i += static_cast<size_t>(extra) + 1;
    }
    // Cleared memory supplies the terminator, since the loop below writes just the points.
    DBTWideChar *buffer = DBTWideCharBufferOfLength(static_cast<uint32_t>(points.size() + 1), 1);
    if (!buffer) return nullptr;
    for (size_t i = 0; i < points.size(); ++i) buffer[i] = points[i];
    return buffer;
}

}  // namespace accessibility
