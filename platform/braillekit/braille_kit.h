#pragma once
// The braille translation kit: print to braille and back, in Braille ASCII,
// through a handle made from two table files. Its calls keep the kit's
// shape (32-bit units, 16-bit positions and capacities), with one more that
// gives every position of a translation at once; liblouis does the
// translating.
//
// A handle's "btb" file names the direction and the liblouis table of each
// mode, one "key value" line each ('#' starts a comment):
//   direction forward            (or backward)
//   grade1 en-us-g1.ctb
//   grade2 en-us-g2.ctb
//   computer en-us-comp6.ctb
// Its "sct" file names the display table that gives Braille ASCII:
//   display en-us-brf.dis
// A mode without a table uses grade1's. The character table is the kit's
// own; it must be there and readable but holds nothing liblouis needs.
//
// Control codes in the input (FS, letters, US) are copied to the output as
// they are. The codes "g1", "g2" and "tcs" switch to grade 1, grade 2 and
// computer braille for the text after them; text before any starts in
// grade 1. An FS that no US follows is an ordinary character.

#include <cstdint>
#include <vector>

namespace platform::braillekit {

using BRLTRN_WCHAR = uint32_t;
struct BRLTRN_Translator;
using BRLTRN_HANDLE = BRLTRN_Translator *;

// Kit statuses.
inline constexpr int kBRLTRN_Success = 0;
inline constexpr int kBRLTRN_ErrorArgument = 1;     // a null or bad argument, or options not 0
inline constexpr int kBRLTRN_ErrorTableFile = 2;    // a table file is missing, unreadable or too big
inline constexpr int kBRLTRN_ErrorTableSyntax = 3;  // a table file does not say what it must
inline constexpr int kBRLTRN_ErrorTableLoad = 4;    // liblouis cannot compile a named table
inline constexpr int kBRLTRN_ErrorTranslation = 5;  // liblouis failed on the text
inline constexpr int kBRLTRN_ErrorOutputFull = 6;   // the output does not fit its capacity
inline constexpr int kBRLTRN_ErrorPosition = 7;     // the input position is past the input's end

inline constexpr uint32_t kBRLTRN_FS = 0x1C;
inline constexpr uint32_t kBRLTRN_US = 0x1F;

// Paths are NUL-terminated wide strings. *handle is set only on success.
int BRLTRN_CreateW(const BRLTRN_WCHAR *btbPath, const BRLTRN_WCHAR *sctPath, BRLTRN_HANDLE *handle,
                   uint32_t options, const BRLTRN_WCHAR *characterTablePath);

// Translates the NUL-terminated input into output (NUL-terminated, at most
// outputCapacity units with the NUL) and sets *outputPosition to where input
// unit inputPosition lands in the output (the output's length for the
// input's length). outputPosition may be null.
int BRLTRN_TranslateString(BRLTRN_HANDLE handle, const BRLTRN_WCHAR *input, BRLTRN_WCHAR *output,
                           uint16_t outputCapacity, uint16_t inputPosition, uint16_t *outputPosition);

// The same translation, with where every input unit lands in the output in
// *outputPositions (one more entry than the input has units, the last the
// output's length): one pass for what a call per unit would give.
int BRLTRN_TranslateStringPositions(BRLTRN_HANDLE handle, const BRLTRN_WCHAR *input, BRLTRN_WCHAR *output,
                                    uint16_t outputCapacity, std::vector<uint16_t> *outputPositions);

// Null is accepted.
int BRLTRN_Destroy(BRLTRN_HANDLE handle);

}  // namespace platform::braillekit
