// Where the module finds its serial library: beside itself, by a path fixed
// when it was loaded, then only in absolute folders; never through the
// current directory.
#include <cstdio>
#include <filesystem>
#include <string>

#include "module_fixture.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// A folder with a serial library planted in `sub`: a copy of one of the
// staged doubles.
struct PlantedLibrary {
    PlantedLibrary(const std::string& sub, const char* stage)
        : root(fs::path(::testing::TempDir()) / ("zarazoz_planted_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name())),
          file(root / sub / kSerialFile) {
        fs::create_directories(root / sub);
        fs::copy_file(fs::path(Stage(stage)) / kSerialFile, file, fs::copy_options::overwrite_existing);
    }
    ~PlantedLibrary() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
    fs::path file;
};

// The host loads the module by a relative path, then changes directory.
class RelativeLoadTest : public ModuleTest {
protected:
    void SetUp() override {
        original_ = fs::current_path();
        fs::current_path(Stage(""));
        LoadFrom("full", Stage("full"));
    }
    void TearDown() override {
        fs::current_path(Stage(""));
        ModuleTest::TearDown();
        fs::current_path(original_);
    }

private:
    fs::path original_;
};

TEST_F(RelativeLoadTest, AChangeOfDirectoryCannotRedirectTheSerialLibrary) {
    // The partial double lacks Read: an Open through it would fail.
    PlantedLibrary planted("full", "partial");
    fs::current_path(planted.root);
    serial->PushReply(0, "U");
    EXPECT_EQ(module->Open(5, 115200), 0);
    EXPECT_FALSE(LoadedLibrary::IsMapped(planted.file.string()));
}

#if defined(_WIN32)

// The module without a serial library beside it; the full double elsewhere.
class WindowsSearchTest : public ModuleTest {
protected:
    void SetUp() override {
        if (GetModuleHandleA(kSerialFile)) GTEST_SKIP() << "a serial library is already loaded";
        Load("none");
        original_dir_ = fs::current_path();
        char path[32768] = {};
        GetEnvironmentVariableA("PATH", path, sizeof path);
        original_path_ = path;
    }
    void TearDown() override {
        if (!module) return;
        SetEnvironmentVariableA("PATH", original_path_.c_str());
        fs::current_path(original_dir_);
        ModuleTest::TearDown();
    }
    void SetPath(const std::string& first) {
        SetEnvironmentVariableA("PATH", (first + ";" + original_path_).c_str());
    }

    fs::path original_dir_;
    std::string original_path_;
};

TEST_F(WindowsSearchTest, ALibraryInAFolderOfThePathLoads) {
    SetPath(fs::path(Stage("full")).make_preferred().string());
    // The double answers the handshake on its first load.
    EXPECT_EQ(module->Open(5, 115200), 0);
}

TEST_F(WindowsSearchTest, ALibraryOnlyInTheCurrentDirectoryDoesNot) {
    fs::current_path(Stage("full"));
    SetPath(".;full");
    EXPECT_EQ(module->Open(5, 115200), 1);
    EXPECT_EQ(module->UpdateRxFilter(0), 0);
}

#else

// What the loader's environment, fixed at a program's start, makes of the
// search: the module without a library beside it, run in a fresh process.
struct SearchCase {
    const char* label;
    const char* library_path;  // "@FULL" stands for the full double's folder
    const char* planted_in;    // a folder below the current directory
    int expected;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.label; }

class LibraryPathTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(LibraryPathTest, OnlyAbsoluteFoldersAreSearched) {
    const auto& p = GetParam();
    // The full double answers the handshake on its first load: an Open
    // through it would succeed.
    PlantedLibrary planted(p.planted_in, "full");
    std::string library_path = p.library_path;
    if (library_path == "@FULL") library_path = Stage("full");
    const std::string command = "cd '" + planted.root.string() + "' && LD_LIBRARY_PATH='" + library_path + "' '" +
                                ZARAZOZ_OPEN_PROBE "' '" + Stage("none") + "/" + kModuleFile + "'";
    FILE* run = popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    char answer[32] = {};
    const bool got = std::fgets(answer, sizeof answer, run) != nullptr;
    pclose(run);
    ASSERT_TRUE(got) << command;
    EXPECT_EQ(std::atoi(answer), p.expected) << command;
}

// The module writes nothing on its host's descriptors, whatever its
// setting: a host whose standard error is a pipe nobody reads any more
// lives on (SIGPIPE would end it), and one that reopened descriptor 2 for
// its own data finds that file as it left it.
TEST(HostDescriptorsTest, ABadSettingWritesNothingOnTheHostsStandardError) {
    const std::string module = Stage("full") + "/" + kModuleFile;
    setenv("ZARAZOZ232_VERIFY_CHECKSUM", "yes", 1);
    // Descriptor 2 a pipe whose reader has gone, with SIGPIPE as a fresh host has it.
    int dead[2], out[2];
    ASSERT_EQ(pipe(dead), 0);
    ASSERT_EQ(pipe(out), 0);
    close(dead[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, dead[1], 2);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::string probe = ZARAZOZ_OPEN_PROBE, module_arg = module;
    char* argv[] = {probe.data(), module_arg.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, &attributes, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(dead[1]);
    close(out[1]);
    std::string printed;
    char chunk[64];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) printed.append(chunk, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_FALSE(printed.empty());

    // Descriptor 2 the host's own data file.
    const std::string data = ::testing::TempDir() + "zarazoz_host_data_" + std::to_string(getpid());
    FILE* run = popen(("'" ZARAZOZ_OPEN_PROBE "' '" + module + "' '" + data + "'").c_str(), "r");
    ASSERT_NE(run, nullptr);
    char answer[64] = {}, size[64] = {};
    const bool got = std::fgets(answer, sizeof answer, run) && std::fgets(size, sizeof size, run);
    pclose(run);
    unsetenv("ZARAZOZ232_VERIFY_CHECKSUM");
    std::remove(data.c_str());
    ASSERT_TRUE(got);
    EXPECT_STREQ(size, "0\n") << "what the module wrote went into the host's data";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LibraryPathTest,
    ::testing::Values(SearchCase{"EmptyEntries", ":", ".", 1}, SearchCase{"EmptyEntryAmongOthers", "/nonexistent::", ".", 1},
                      SearchCase{"RelativeEntry", "lib", "lib", 1}, SearchCase{"DotEntry", ".", ".", 1},
                      SearchCase{"AbsoluteEntry", "@FULL", ".", 0}),
    [](const auto& test) { return std::string(test.param.label); });

#endif

}  // namespace
}  // namespace testsupport
