#pragma once
// Low-pass filters of the audio front end, made by tools/make_filter_tables.py.

namespace assistant::soundprint {

extern const float decimation_2_1_tight_table[64];
extern const float decimation_3_1_tight_table[96];
extern const float decimation_2_1_loose_table[24];
// 320 rows of 56 taps: row r, tap j is prototype tap j * 320 + r.
extern const float polyphase_coeffs_441_320[320 * 56];

}  // namespace assistant::soundprint
