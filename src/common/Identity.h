// What identifies the device and the program's folder, for every subsystem.
#pragma once

#include <cstdint>

// The device in application mode: a HID device.
inline constexpr std::uint16_t kDeviceVendorId = 0x7C4E;
inline constexpr std::uint16_t kDeviceProductId = 0x000A;
// Its boot loader: the STMicroelectronics DFU boot loader.
inline constexpr std::uint16_t kDfuVendorId = 0x0483;
inline constexpr std::uint16_t kDfuProductId = 0xDF11;

// The working folder's own name, under the folder that stands for "APPDATA".
inline constexpr const char *kWorkingFolderName = "Tolvane";
