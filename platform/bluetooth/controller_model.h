#pragma once
// What the simulated Bluetooth controller answers, apart from how the bytes
// travel: the serial line (simulated_controller.h) and the device
// registry's HCI service (corvel-devregd) both hand it the host's commands
// and deliver what it gives back.
//
// It answers the standard HCI commands and the vendor commands of both
// controller families (status layouts, download mode and its launch
// announcement, calibration chunks, power and regulatory tables, RSSI
// sweeps, the vendor power event), and records every command and speed.
// Not thread-safe: its owner serialises the calls.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace platform::bluetooth {

class ControllerModel {
  public:
    static constexpr uint32_t kPowerOnSpeed = 115200;

    struct Version {
        uint8_t hciVersion = 6;
        uint16_t hciRevision = 0x1234;
        uint8_t lmpVersion = 6;
        uint16_t manufacturer = 10;
        uint16_t lmpSubversion = 0x22bb;
    };
    // The maker's own family: its status response.
    struct ZelStatus {
        uint8_t major = 9, minor = 27, patch = 25;
        uint8_t revision = 0x20;  // 0xFF FPGA, 0x20 BGA, 0x0F TRIO
        uint32_t macBinId = 0x00010203;
    };

    // Sets the version (and the family's status) of a chip named as the
    // host names it: "CSR", "ZELFPGA", "ZELBGA", "ZELTRIO", "OVRIN_M1" or a
    // chip-maker part ("BCM43430B1"); false for an unknown name.
    bool setChip(const std::string &chip);
    void setVersion(const Version &version) { version_ = version; }
    const Version &version() const { return version_; }
    void setZelStatus(const ZelStatus &status) { zel_ = status; }
    void setLocalName(const std::string &name) { name_ = name; }
    const std::string &localName() const { return name_; }
    void setAddress(const std::array<uint8_t, 6> &address) { address_ = address; }  // most significant first
    const std::array<uint8_t, 6> &address() const { return address_; }
    // Commands answered with a failing status (0x0C, command disallowed).
    void setFailing(std::set<uint16_t> opcodes) { failing_ = std::move(opcodes); }
    // The RSSI sweep answers this many readings fewer than asked for.
    void setRssiShortfall(size_t missing) { rssiShortfall_ = missing; }
    // Whether download mode is followed by the two-digit launch announcement.
    void setLaunchAnnouncement(bool announce) { announce_ = announce; }

    // One command as the host sends it (0x01, opcode, length, parameters):
    // the bytes to send back, each an H4 packet (or the raw announcement).
    std::vector<Bytes> command(const Bytes &packet);

    // Back to the state after power-on: its own speed, no firmware.
    void powerCycle();
    // The speed the controller listens at (it changes after the speed
    // command is answered, and falls back when new firmware starts).
    uint32_t speed() const { return speed_; }
    bool firmwareLaunched() const { return launched_; }

    const std::vector<Bytes> &packets() const { return packets_; }
    const std::vector<uint32_t> &speeds() const { return speeds_; }
    void clearRecord() {
        packets_.clear();
        speeds_.clear();
    }

  private:
    Version version_;
    ZelStatus zel_;
    std::string name_ = "Corvel simulated controller";
    std::array<uint8_t, 6> address_ = {0x00, 0x1b, 0xdc, 0x0a, 0x0b, 0x0c};
    std::set<uint16_t> failing_;
    size_t rssiShortfall_ = 0;
    bool announce_ = false;
    uint32_t speed_ = kPowerOnSpeed;
    bool launched_ = false;
    std::vector<Bytes> packets_;
    std::vector<uint32_t> speeds_;
};

}  // namespace platform::bluetooth
