// A host's own names that the system's headers take as macros (<windows.h>
// has ERROR, DELETE, interface, min and max) still compile beside the
// loader header: it brings no system header of that kind with it.
#include "zarazoz232_loader.h"

#include <gtest/gtest.h>

namespace {

struct HostRecord {
    int ERROR = 1;
    int DELETE = 2;
    int interface = 3;
    int min = 4;
    int max = 5;
};

TEST(LoaderHeaderTest, LeavesTheHostsNamesAlone) {
    const HostRecord r;
    EXPECT_EQ(r.ERROR + r.DELETE + r.interface + r.min + r.max, 15);
    // And the loader is whole without them.
    zarazoz::LoadedModule m;
    EXPECT_FALSE(m.Load("no-such-module-here"));
    EXPECT_FALSE(m.error().empty());
    EXPECT_FALSE(zarazoz::ExecutableDirectory().empty());
}

}  // namespace
