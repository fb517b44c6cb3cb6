#pragma once
// The Bluetooth controller's serial line. On the device the serial driver
// publishes a named control; here a control is a local stream socket in the
// runtime folder ("uart/<name>") carrying the line's bytes, beside a second
// socket ("uart/<name>.line") that takes the line settings and reports the
// modem lines, since a socket has no termios of its own. The controller on
// the far end is a SimulatedController.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::bluetooth {

// The socket path of a control name, cut at 96 bytes as the kernel cuts
// it; empty for a name that is not one plain file name.
std::string uartControlPath(std::string_view control);

// Connects to the named control; the descriptor, or -1 with errno set
// (ENOENT when no controller publishes that name).
int uartConnect(std::string_view control);

struct UartLineSettings {
    uint32_t speed = 115200;
    uint8_t dataBits = 8;
    bool raw = true;
    bool ignoreParityErrors = true;
    bool ctsOutputFlow = true;
    bool rtsInputFlow = true;
};

// Applies the settings to the line of the named control; false with errno
// set when the control cannot be reached.
bool uartSetLine(std::string_view control, const UartLineSettings &settings);

// Reads the modem lines: whether the controller asserts CTS.
bool uartClearToSend(std::string_view control, bool *asserted);

}  // namespace platform::bluetooth
