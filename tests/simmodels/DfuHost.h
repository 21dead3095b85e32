// A minimal DFU host for the boot-loader model's tests: the class requests as
// control transfers, with the DfuSe command blocks built by hand.
#pragma once

#include <cstdint>
#include <vector>

#include "DfuseBootloader.h"

namespace simtest {

using sim::ControlResult;
using sim::DfuseBootloader;
using sim::SetupPacket;

// The other fields are filled only when kind is Ok and six bytes came back. Otherwise they stay 0,
// which looks like a good status, so check kind as well.
struct StatusReply {
    ControlResult::Kind kind;
    uint8_t bStatus = 0;
    uint32_t pollMs = 0;
    uint8_t bState = 0;
};

// Holds only a reference, so the model must outlive the host.
class DfuHost {
public:
    explicit DfuHost(DfuseBootloader &dev) : dev_(dev) {}

    // wLength is taken from the data, so the setup packet and the payload agree.
    ControlResult Out(uint8_t request, uint16_t wValue, std::vector<uint8_t> data = {}) {
        SetupPacket s{0x21, request, wValue, 0, uint16_t(data.size())};
        return dev_.Control(s, data);
    }
    ControlResult In(uint8_t request, uint16_t wValue, uint16_t length) {
        SetupPacket s{0xA1, request, wValue, 0, length};
        return dev_.Control(s, {});
    }
    ControlResult Standard(uint8_t bmRequestType, uint8_t request, uint16_t wValue, uint16_t wIndex,
                           uint16_t length) {
        SetupPacket s{bmRequestType, request, wValue, wIndex, length};
        return dev_.Control(s, {});
    }

    StatusReply GetStatus() {
        const ControlResult r = In(3, 0, 6);
        StatusReply s{r.kind};
        if (r.kind == ControlResult::Kind::Ok && r.data.size() == 6) {
            s.bStatus = r.data[0];
            // The poll time is three bytes, lowest first: 0x10 0x27 0x00 gives 0x2710, or 10000
            // ms.
            s.pollMs = r.data[1] | r.data[2] << 8 | r.data[3] << 16;
            s.bState = r.data[4];
        }
        return s;
    }
    ControlResult::Kind Abort() { return Out(6, 0).kind; }
    ControlResult::Kind ClrStatus() { return Out(4, 0).kind; }
    int GetState() {
        const ControlResult r = In(5, 0, 1);
        return r.kind == ControlResult::Kind::Ok && r.data.size() == 1 ? r.data[0] : -1;
    }

    // The address follows the code lowest byte first: 0x21 with 0x08004000 becomes 21 00 40 00 08.
    static std::vector<uint8_t> Command(uint8_t code, uint32_t address) {
        return {code, uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16), uint8_t(address >> 24)};
    }
    ControlResult SetAddress(uint32_t address) { return Out(1, 0, Command(0x21, address)); }
    ControlResult EraseCommand(uint32_t address) { return Out(1, 0, Command(0x41, address)); }
    ControlResult Data(uint16_t block, std::vector<uint8_t> bytes) { return Out(1, block, std::move(bytes)); }
    ControlResult Upload(uint16_t block, uint16_t length) { return In(2, block, length); }

    // A download and the two GETSTATUS that let its work run, then ABORT: the
    // program's "settle" after a command. Returns the last GETSTATUS.
    StatusReply Settle() {
        // The first GETSTATUS starts the work and the second tells how it ended. That reply is
        // kept before the ABORT, which moves a healthy device back to idle.
        GetStatus();
        StatusReply s = GetStatus();
        Abort();
        return s;
    }
    void SetPointer(uint32_t address) {
        SetAddress(address);
        Settle();
    }
    void Erase(uint32_t address) {
        EraseCommand(address);
        Settle();
    }
    // Needs a pointer set beforehand; block 2 lands exactly on it.
    void Write(uint16_t block, std::vector<uint8_t> bytes) {
        Data(block, std::move(bytes));
        Settle();
    }

private:
    DfuseBootloader &dev_;
};

// i * 7 alone repeats every 256 bytes. The shifted term adds one per 256, so with seed 1 byte 0 is
// 1 and byte 256 is 2, and misplaced data shows up.
inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 7 + (i >> 8));
    return v;
}

}  // namespace simtest
