#pragma once
// The speech audio session: the audio server's generation (it changes when
// the server restarts), the shared session speech plays in, its activation
// per caller token, the queues registered with it, and the current route's
// outputs with their channels (one built-in speaker of two channels unless
// a test sets another).

#include <cstdint>
#include <string>
#include <vector>

namespace platform::audio {

struct AudioRouteOutput {
    std::string uid;
    std::vector<uint32_t> channels;  // channel numbers from 1
};

uint32_t speechAudioServerGeneration();
void restartSpeechAudioServer();  // a new generation (tests)
uint32_t speechSharedAudioSessionID();
// The token the shared session is active under; 0 when none.
void activateSpeechAudioSession(uint64_t token);
void deactivateSpeechAudioSession(uint64_t token);
uint64_t speechAudioSessionActiveToken();
void registerSpeechAudioQueue(const void *queue);
void deregisterSpeechAudioQueue(const void *queue);
size_t speechAudioQueueCount();
std::vector<AudioRouteOutput> currentAudioRoute();
void setCurrentAudioRoute(std::vector<AudioRouteOutput> route);

}  // namespace platform::audio
