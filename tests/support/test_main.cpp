// Each test process writes its files in a folder of its own, removed when it
// ends: two runs on one machine, or two builds, never meet in /tmp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); }

}  // namespace
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
#if defined(_WIN32)
    return RUN_ALL_TESTS();
#else
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/zarazoz-test-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("TEST_TMPDIR", (dir + "/").c_str(), 1);
    const int status = RUN_ALL_TESTS();
    nftw(dir.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
    return status;
#endif
}
