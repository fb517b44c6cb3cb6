#pragma once
// The size the health store reports for its own directory (the folder of
// kDatabasePath under the data root): the regular files below it, links not
// followed. The answer comes on another thread; a folder that cannot be read
// answers with an error (and the size of what could be read).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/value/error.h"

namespace platform::health {

using DirectorySizeCompletion = std::function<void(std::optional<uint64_t> size, std::optional<Error> error)>;
void getDirectorySizeInBytes(DirectorySizeCompletion completion);

// A store that takes its time, for tests: later answers come this long after
// the question, on the dispatch clock (a test clock moves them).
void setDirectorySizeAnswerDelay(std::chrono::nanoseconds delay);

}  // namespace platform::health
