#pragma once
// Braille ASCII and Unicode braille, and the wide-character buffers the kit
// reads and writes (32-bit units; 16-bit ones where named).

#include <cstdint>
#include <string>

namespace accessibility {

using DBTWideChar = uint32_t;

// U+2800 plus the Braille ASCII cell of the code; 0 above 255, U+2800 for
// codes without a cell.
uint32_t ASCIIBrailleToUnicode(uint32_t code);
// The Braille ASCII character of dots 1 to 6; 0 outside U+2800 to U+28FF.
uint32_t UnicodeToASCIIBraille(uint32_t codePoint);

DBTWideChar *DBTWideCharBufferOfLength(uint32_t count, int zeroed);
uint16_t *DBTUniCharBufferOfLength(uint32_t count, int zeroed);
void DBTWideCharBufferFree(void *buffer);
uint32_t DBTWideCharBufferLength(const DBTWideChar *buffer);
// The string's units widened, NUL-terminated.
DBTWideChar *DBTWideCharBufferFromQFString(const std::u16string &string);
std::u16string DBTQFStringFromWideCharBuffer(const DBTWideChar *buffer, uint32_t count);
// Writes the units from offset on and a 0 after them; the buffer must hold them.
void DBTAppendQFStringIntoWideCharBufferAtOffset(const std::u16string &string, DBTWideChar *buffer, uint32_t offset);
DBTWideChar *DBTWideCharBufferOfFullPath(const std::string &directory, const std::string &name,
                                         const std::string &extension);

}  // namespace accessibility
