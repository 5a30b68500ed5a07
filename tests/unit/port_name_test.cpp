/*
 * Checks how DevicePath turns a COM name into a Linux device path and how an environment variable
 * named after the port takes precedence.
 */
#include "port_name.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace devo232 {
namespace {

TEST(PortNameTest, ComNamesMapToTheUsualDevices) {
    struct Case {
        const char* name;
        const char* path;
    };
    // A value inherited from the shell that runs the tests would replace the mapping the cases
    // below expect.
    unsetenv("DEVO232_COM1");
    unsetenv("DEVO232_COM0");
    for (const Case& c : {Case{"COM1", "/dev/ttyS0"}, Case{"COM3", "/dev/ttyS2"}, Case{"COM10", "/dev/ttyS9"},
                          Case{"COM0", ""}, Case{"COM-1", ""}, Case{"COM", ""}, Case{"LPT1", ""},
                          Case{"COM1x", ""}, Case{"COM+1", ""}, Case{"COM1234567890", ""}}) {
        EXPECT_EQ(DevicePath(c.name), c.path) << c.name;
    }
    EXPECT_EQ(DevicePath(nullptr), "");
}

TEST(PortNameTest, TheEnvironmentOverridesTheMapping) {
    setenv("DEVO232_COM1", "/dev/ttyUSB0", 1);
    setenv("DEVO232_COM0", "/dev/pts/7", 1);
    EXPECT_EQ(DevicePath("COM1"), "/dev/ttyUSB0");
    EXPECT_EQ(DevicePath("COM0"), "/dev/pts/7");
    // An empty value counts as unset, so COM1 goes back to ttyS0.
    setenv("DEVO232_COM1", "", 1);
    EXPECT_EQ(DevicePath("COM1"), "/dev/ttyS0");
    unsetenv("DEVO232_COM1");
    unsetenv("DEVO232_COM0");
}

}  // namespace
}  // namespace devo232
