#pragma once
// The telephony UI framework's dialer sound controller: a key's tone from
// play to stop. There is no speaker: each play and stop goes to the
// telephony service, which records them in order for its control tool
// ("Tones" of its log). Calls block on the service, so callers make them
// off the main thread.

#include <cstdint>

namespace platform::phoneui {

class TPDialerSoundController {
  public:
    // Character codes: 0-8 the digits "1"-"9", 9 "*", 10 "0", 11 "#", 14 "+".
    void playSoundForDialerCharacter(int32_t character);
    void stopSoundForDialerCharacter(int32_t character);
};

}  // namespace platform::phoneui
