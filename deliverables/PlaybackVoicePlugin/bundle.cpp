// PlaybackVoicePlugin: the audio-track and subtitle commands, loaded by
// voicesyncsvc. Its classes register when it is opened.
