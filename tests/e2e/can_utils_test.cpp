// What can-utils users reach for next, against the emulator: cangen,
// cansequence, streaming frames in, and canplayer's and candump's options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/adapter_process.h"
#include "../support/tool_run.h"

namespace testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    return lines;
}

// The tool with its standard error apart: "out" and "err" of one run.
struct Split {
    int status;
    std::string out, err;
};

Split ToolApart(const std::string& device, const std::string& args, const std::string& input = "") {
    const std::string err = ::testing::TempDir() + "zarazoz_err_" + std::to_string(getpid());
    const std::string feed = input.empty() ? "" : "printf '" + input + "' | ";
    const ToolRun r = RunShell(feed + "DEVO232_COM1='" + device + "' '" ZARAZOZ_HOST_COMMAND "' " + args + " 2>'" +
                               err + "'");
    std::ifstream in(err);
    std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(err.c_str());
    return {r.status, r.output, said};
}

TEST(GenTest, GeneratesFixedIncrementingAndRandomFieldsAsCangen) {
    AdapterProcess adapter({});
    ASSERT_TRUE(adapter.running());
    Split r = ToolApart(adapter.device(), "gen -n 3 -g 0 -I 123 -D 11AA -v");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "  COM1  123   [2]  11 AA\n  COM1  123   [2]  11 AA\n  COM1  123   [2]  11 AA\n");
    EXPECT_EQ(r.err, "zarazoz232: sent 3 frame(s)\n");
    r = ToolApart(adapter.device(), "gen -n 4 -g 0 -I i -L i -D i -v");
    EXPECT_EQ(r.out, "  COM1  000   [0] \n  COM1  001   [1]  01\n  COM1  002   [2]  02 00\n  COM1  003   [3]  03 00 00\n");
    r = ToolApart(adapter.device(), "gen -n 50 -g 0 -v");
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 50u);
    for (const auto& line : lines) {
        EXPECT_THAT(line, MatchesRegex(R"(  COM1  [0-7][0-9A-F]{2}   \[[0-8]\] ( [0-9A-F]{2})*)")) << line;
    }
    EXPECT_THAT(adapter.Stop(), HasSubstr("frames received 57, checksum errors 0"));
}

TEST(GenTest, AStopEndsItWithTheCountAndThePortGivenBack) {
    AdapterProcess adapter({});
    Spawned gen({"gen", "-g", "5"}, adapter.device());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    kill(gen.pid, SIGINT);
    std::string error;
    double cpu = 0;
    EXPECT_EQ(gen.Wait(5.0, error, cpu), 0);
    EXPECT_THAT(error, MatchesRegex(R"(zarazoz232: sent [1-9][0-9]* frame\(s\)\s)"));
    EXPECT_EQ(Tool(adapter.device(), "-w 1000 send 123#11").output, "  COM1  123   [1]  11\n");
}

TEST(SequenceTest, SendsACountingFirstByte) {
    AdapterProcess adapter({});
    const Split r = ToolApart(adapter.device(), "sequence -n 300 -i 7E0");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "zarazoz232: sent 300 frame(s) on 7E0\n");
    EXPECT_THAT(adapter.Stop(), HasSubstr("frames received 300, checksum errors 0"));
}

TEST(SequenceTest, ReceivingReportsEveryGapRepeatAndReordering) {
    struct Case {
        const char* feed;
        const char* args;
        int status;
        const char* out;
    };
    for (const Case& c : {
             Case{"002#00\n002#01\n002#02\n", "-n 3", 0, "sequence: received 3, lost 0, repeated 0\n"},
             // Past 255 the count starts again at 0.
             Case{"002#FE\n002#FF\n002#00\n002#01\n", "-n 4", 0, "sequence: received 4, lost 0, repeated 0\n"},
             Case{"002#00\n123#05\n002#01\n002#04\n002#04\n002#03\n002#05\n", "-n 6", 0,
                  "sequence: expected 2, got 4\nsequence: expected 5, got 4\nsequence: expected 5, got 3\n"
                  "sequence: received 6, lost 1, repeated 1\n"},
             Case{"7E8#10\n7E8#12\n7E8#13\n", "-i 7E8 -e -n 3", 1,
                  "sequence: expected 17, got 18\nsequence: received 2, lost 1, repeated 0\n"}}) {
        const std::string feed = WriteFile("zarazoz_sequence.txt", c.feed);
        AdapterProcess adapter({"--feed", feed});
        const Split r = ToolApart(adapter.device(), std::string("sequence -r ") + c.args);
        EXPECT_EQ(r.status, c.status) << c.feed << r.err;
        EXPECT_EQ(r.out, c.out) << c.feed;
        std::remove(feed.c_str());
    }
}

TEST(StreamTest, SendReadsFramesFromStandardInputThroughOneOpen) {
    AdapterProcess adapter({});
    Split r = ToolApart(adapter.device(), "-w 1000 send -",
                        "123#11\\n\\n# a comment\\n(1700000000.000000) can0 7FF#0102 R\\n1230211AA\\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "  COM1  123   [1]  11\n  COM1  7FF   [2]  01 02\n  COM1  123   [2]  11 AA\n");
    // A bad line is said with its number; the frames before it went out.
    r = ToolApart(adapter.device(), "send -", "123#22\\n123#2\\n123#33\\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "zarazoz232: -:2: not a frame (write 1230211AA or 123#11AA)\n");
    EXPECT_EQ(adapter.Stop(), "handshakes 2, frames received 4, checksum errors 0, frames sent 4");
}

TEST(DumpOptionsTest, IdleTimeOutAndTheAsciiColumn) {
    const std::string feed = WriteFile("zarazoz_ascii.txt", "123#4142\n7FF#00112233445566\n");
    AdapterProcess adapter({"--feed", feed});
    const auto start = std::chrono::steady_clock::now();
    const Split r = ToolApart(adapter.device(), "dump -a -T 300");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "  COM1  123   [2]  41 42                     'AB'\n"
              "  COM1  7FF   [7]  00 11 22 33 44 55 66      '..\"3DUf'\n");
    // Not a timing goal: without -T the dump would wait for ever.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    std::remove(feed.c_str());
}

TEST(PlayOptionsTest, LoopsGapsVerboseAndInterfaceMapping) {
    const std::string log = WriteFile("zarazoz_map.log",
                                      "(1.000000) can0 100#41 R\n(1.100000) can1 101#4243 R\n"
                                      "(1.200000) can0 102#00 R\n");
    AdapterProcess adapter({});
    Split r = ToolApart(adapter.device(), "play -I " + log + " -l 2 -g 1 -v COM1=can0");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "  COM1  100   [1]  41\n  COM1  102   [1]  00\n  COM1  100   [1]  41\n  COM1  102   [1]  00\n");
    EXPECT_EQ(r.err, "zarazoz232: skipped 1 frame(s) of unmapped interfaces\n");
    r = ToolApart(adapter.device(), "play -t -v " + log);
    EXPECT_EQ(Lines(r.out).size(), 3u) << "no mapping: every frame to the one port";
    r = ToolApart(adapter.device(), "play " + log + " COM2=can0");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "zarazoz232: COM2=can0: the port is COM1 (give another with -p)\n");
    EXPECT_THAT(adapter.Stop(), HasSubstr("frames received 7,"));
    std::remove(log.c_str());
}

}  // namespace
}  // namespace testsupport
