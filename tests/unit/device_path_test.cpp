/*
 * Checks how DevicePath turns a COM name into the path to open, with the expected path picked per
 * platform by DEVICE. Both tests work on the process environment, so the first empties the
 * settings it depends on and the second empties them again when done.
 */
#include "device_path.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace devo232 {
namespace {

void SetSetting(const char* name, const char* value) {
#if defined(_WIN32)
    _putenv_s(name, value);
#else
    // An empty value stays set here, whereas _putenv_s removes the variable; the default mapping
    // is expected either way.
    setenv(name, value, 1);
#endif
}

#if defined(_WIN32)
#define DEVICE(n, windows, posix) windows
#else
#define DEVICE(n, windows, posix) posix
#endif

TEST(DevicePathTest, ComNamesMapToTheUsualDevices) {
    struct Case {
        const char* name;
        const char* path;
    };
    SetSetting("DEVO232_COM1", "");
    SetSetting("DEVO232_COM0", "");
    // On POSIX the device number is one lower: COM3 gives /dev/ttyS2.
    for (const Case& c : {Case{"COM1", DEVICE(1, "\\\\.\\COM1", "/dev/ttyS0")},
                          Case{"COM3", DEVICE(3, "\\\\.\\COM3", "/dev/ttyS2")},
                          Case{"COM10", DEVICE(10, "\\\\.\\COM10", "/dev/ttyS9")}, Case{"COM0", ""},
                          Case{"COM-1", ""}, Case{"COM", ""}, Case{"LPT1", ""}, Case{"COM1x", ""},
                          Case{"COM+1", ""}, Case{"COM1234567890", ""}}) {
        EXPECT_EQ(DevicePath(c.name), c.path) << c.name;
    }
    EXPECT_EQ(DevicePath(nullptr), "");
}

TEST(DevicePathTest, TheEnvironmentOverridesTheMapping) {
    SetSetting("DEVO232_COM1", "/dev/ttyUSB0");
    SetSetting("DEVO232_COM0", "/dev/pts/7");
    EXPECT_EQ(DevicePath("COM1"), "/dev/ttyUSB0");
    EXPECT_EQ(DevicePath("COM0"), "/dev/pts/7");
    SetSetting("DEVO232_COM1", "");
    SetSetting("DEVO232_COM0", "");
    EXPECT_EQ(DevicePath("COM1"), DEVICE(1, "\\\\.\\COM1", "/dev/ttyS0"));
}

}  // namespace
}  // namespace devo232
