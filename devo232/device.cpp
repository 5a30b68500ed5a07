/*
 * Chooses between a network port and a local serial device by the form of the path, opens it and
 * hands the caller sole ownership. Both functions use the same LooksLikeNetworkAddress test, so
 * opening and checking for presence treat a path alike.
 */
#include "device.h"

#include "network_address.h"
#include "network_device.h"
#include "serial_device.h"

namespace devo232 {

std::unique_ptr<Device> OpenDevice(const std::string& path, std::uint32_t baud, int parity, int data_bits,
                                   int stop_bits, OpenResult& result) {
    if (LooksLikeNetworkAddress(path)) {
        NetworkAddress address;
        const std::string wrong = ParseNetworkAddress(path, address);
        // A non-empty text is the parser's complaint, and it ends the call before any device is
        // created.
        if (!wrong.empty()) {
            result = {OpenResult::Kind::kBadAddress, 0, wrong};
            return nullptr;
        }
        auto device = std::make_unique<NetworkDevice>();
        result = device->Open(address, baud, parity, data_bits, stop_bits);
        // The unopened device is destroyed on this return; result already holds the reason.
        if (!result.opened()) return nullptr;
        return device;
    }
    auto device = std::make_unique<SerialDevice>();
    result = device->Open(path, baud, parity, data_bits, stop_bits);
    if (!result.opened()) return nullptr;
    return device;
}

bool DevicePresent(const std::string& path) {
    return LooksLikeNetworkAddress(path) || SerialDevice::Present(path);
}

}  // namespace devo232
