// The COMn a device given as the port maps to, by the table the python
// interface's tests read too.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "common/device_mapping.h"

namespace {

TEST(DeviceMappingTest, FollowsTheSharedTable) {
    std::ifstream table(ZARAZOZ_DEVICE_MAPPINGS);
    ASSERT_TRUE(table) << ZARAZOZ_DEVICE_MAPPINGS;
    int cases = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream columns(line);
        std::string device, settings, expected;
        std::getline(columns, device, '\t');
        std::getline(columns, settings, '\t');
        std::getline(columns, expected, '\t');
        std::map<unsigned, std::string> set;
        // A lone "-" in the second column stands for no settings, so the set stays empty for that
        // row.
        std::istringstream pairs(settings == "-" ? "" : settings);
        for (std::string pair; pairs >> pair;) {
            const auto eq = pair.find('=');
            // Splitting at the first '=' keeps a later one inside the device name; a key that is
            // not a number makes stoul throw, which fails the test.
            set[static_cast<unsigned>(std::stoul(pair.substr(0, eq)))] = pair.substr(eq + 1);
        }
        // Null tells the mapping that number k has no setting. The pointers returned lead into
        // `set`, which outlives the call.
        const unsigned n = zarazoz::tools::ComNumberForDevice(device, [&](unsigned k) -> const char* {
            const auto it = set.find(k);
            return it == set.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(n, std::stoul(expected)) << line;
        ++cases;
    }
    // Without this a table holding only comments would pass, having checked nothing.
    EXPECT_GT(cases, 5);
}

TEST(DeviceMappingTest, NoneIsLeftWhenEveryNumberIsTaken) {
    EXPECT_EQ(zarazoz::tools::ComNumberForDevice("/dev/ttyUSB0", [](unsigned) { return "/dev/ttyS0"; }), 0u);
}

}  // namespace
