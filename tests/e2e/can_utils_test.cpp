// What can-utils users reach for next, against the emulator: cangen,
// cansequence, streaming frames in, and canplayer's and candump's options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "adapter_process.h"
#include "raw_pty.h"
#include "scripted_adapter.h"
#include "tool_run.h"

namespace testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Splits at each newline and drops whatever follows the last one: "a\nb" gives only "a", while
// "a\n\n" gives "a" and an empty string. A size check on the result therefore counts finished
// lines.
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
    // What RunShell reports for the whole command line. With input piped in, a shell gives a
    // pipeline the status of its last command, which is the tool and not printf.
    int status;
    std::string out, err;
};

// Standard output comes back through RunShell, while standard error takes a detour through a
// temporary file, so that a test can compare each exactly. `input` becomes the format of a shell
// printf inside single quotes: write a newline as "\\n", and keep quotes and percent signs out of
// it. `args` goes to the shell unquoted and is split at blanks there. With an empty `input`
// nothing is piped in, and the tool keeps the standard input of the test.
Split ToolApart(const std::string& device, const std::string& args, const std::string& input = "") {
    // The process number keeps test programs that run side by side off each other's file. Calls
    // within one process share the name, which works because each call reads and removes the file
    // before it returns.
    const std::string err = ::testing::TempDir() + "zarazoz_err_" + std::to_string(getpid());
    const std::string feed = input.empty() ? "" : "printf '" + input + "' | ";
    // The assignment stands after the pipe, directly before the tool, so it applies to the tool
    // alone; the redirection at the end likewise leaves printf's own errors out of the file.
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
    // With `i` for all three fields, frame n has identifier n, n data bytes and the value n with
    // its low byte first: the last of the four is 003 with 03 00 00.
    r = ToolApart(adapter.device(), "gen -n 4 -g 0 -I i -L i -D i -v");
    EXPECT_EQ(r.out, "  COM1  000   [0] \n  COM1  001   [1]  01\n  COM1  002   [2]  02 00\n  COM1  003   [3]  03 00 00\n");
    r = ToolApart(adapter.device(), "gen -n 50 -g 0 -v");
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 50u);
    for (const auto& line : lines) {
        // The first digit stops at 7 because an 11-bit identifier ends at 7FF. The blank after the
        // bracket is printed even without data, and each byte brings its own blank, so a frame of
        // length 0 matches too.
        EXPECT_THAT(line, MatchesRegex(R"(  COM1  [0-7][0-9A-F]{2}   \[[0-8]\] ( [0-9A-F]{2})*)")) << line;
    }
    // One emulator served all three runs, so its count is their sum: 3 + 4 + 50 = 57.
    EXPECT_THAT(adapter.Stop(), HasSubstr("frames received 57, checksum errors 0"));
}

TEST(GenTest, AStopEndsItWithTheCountAndThePortGivenBack) {
    AdapterProcess adapter({});
    // Without -n the generator has no end of its own; only the signal below stops it.
    Spawned gen({"gen", "-g", "5"}, adapter.device());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    kill(gen.pid, SIGINT);
    std::string error;
    double cpu = 0;
    EXPECT_EQ(gen.Wait(5.0, error, cpu), 0);
    EXPECT_THAT(error, MatchesRegex(R"(zarazoz232: sent [1-9][0-9]* frame\(s\)\s)"));
    // A second host opens the same port straight after the signal. Its output has to be its own
    // echo alone, with none of the frames gen left behind.
    EXPECT_EQ(Tool(adapter.device(), "-w 1000 send 123#11").output, "  COM1  123   [1]  11\n");
}

// What goes onto the line, read by an adapter of the test's own.
std::string LinesOnTheWire(const std::string& args, std::size_t lines) {
    // Plays the adapter's side by hand: a thread answers the opening "U" with "U", then gathers
    // what the tool writes until it has seen `lines` colons, one for the start of each record. The
    // thread has to run beside the tool, because the tool's open waits for that answer.
    RawPty pty;
    std::string wire;
    std::thread adapter([&] {
        if (pty.Receive(5000) != "U") return;
        pty.Send("U");
        for (std::size_t seen = 0; seen < lines;) {
            const std::string more = pty.Receive(3000);
            // An empty receive ends the thread, so the join below returns even when the tool sends
            // fewer lines than expected; the comparison in the test then shows what is missing.
            if (more.empty()) return;
            wire += more;
            seen = static_cast<std::size_t>(std::count(wire.begin(), wire.end(), ':'));
        }
    });
    Tool(pty.device(), args);
    adapter.join();
    return wire;
}

TEST(WireTest, GenAndSequenceSendRecordLinesWithTheirChecksums) {
    // A record holds the length, the identifier in two bytes, a 00, the data and a checksum that
    // brings the sum of all bytes to 0 modulo 256. Here 02 + 01 + 23 + 00 + 11 + AA is E1 in hex,
    // and 100 - E1 gives 1F.
    EXPECT_EQ(LinesOnTheWire("gen -n 2 -g 0 -I 123 -D 11AA", 2), ":0201230011AA1F:0201230011AA1F");
    // Only the counting byte changes, so the checksum falls by one as it rises by one: 18, 17, 16.
    EXPECT_EQ(LinesOnTheWire("sequence -n 3 -i 7E0", 3), ":0107E0000018:0107E0000117:0107E0000216");
}

TEST(SequenceTest, SendsACountingFirstByte) {
    AdapterProcess adapter({});
    // 300 frames are more than one byte can number, so the run goes past the point where the count
    // returns to 0.
    const Split r = ToolApart(adapter.device(), "sequence -n 300 -i 7E0");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "zarazoz232: sent 300 frame(s) on 7E0\n");
    EXPECT_THAT(adapter.Stop(), HasSubstr("frames received 300, checksum errors 0"));
}

// In the third case 123#05 does not count, since without -i only identifier 002 is followed. The
// jump from 01 to 04 leaves 02 and 03 missing; the second 04 is the repeat; the late 03 reduces
// the loss from two to one. Neither of those moves the expected value back, so 05 arrives in
// order. That gives 6 received, 1 lost, 1 repeated, and still exit 0.
TEST(SequenceTest, ReceivingReportsEveryGapRepeatAndReordering) {
    struct Case {
        const char* feed;
        const char* args;
        int status;
        const char* out;
    };
    // The last case adds -e, which ends the run at the first gap with status 1: 7E8#13 is never
    // counted, hence 2 received although -n asked for 3. The messages are decimal, so hex 10
    // followed by 12 reads as expected 17, got 18.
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
        // Each case gets an emulator of its own, so no frame of one feed can reach the next case's
        // count.
        AdapterProcess adapter({"--feed", feed});
        const Split r = ToolApart(adapter.device(), std::string("sequence -r ") + c.args);
        EXPECT_EQ(r.status, c.status) << c.feed << r.err;
        EXPECT_EQ(r.out, c.out) << c.feed;
        std::remove(feed.c_str());
    }
}

TEST(StreamTest, SendReadsFramesFromStandardInputThroughOneOpen) {
    AdapterProcess adapter({});
    // The input mixes the accepted forms: 123#11, a log line with its time stamp and trailing R,
    // and the compact 1230211AA, which is identifier 123, length 02 and data 11 AA. The empty line
    // and the comment send nothing.
    Split r = ToolApart(adapter.device(), "-w 1000 send -",
                        "123#11\\n\\n# a comment\\n(1700000000.000000) can0 7FF#0102 R\\n1230211AA\\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "  COM1  123   [1]  11\n  COM1  7FF   [2]  01 02\n  COM1  123   [2]  11 AA\n");
    // A bad line is said with its number; the frames before it went out.
    r = ToolApart(adapter.device(), "send -", "123#22\\n123#2\\n123#33\\n");
    // 123#2 has half a byte of data. Status 2 marks bad input, and the line after it, 123#33, is
    // not sent.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "zarazoz232: -:2: not a frame (write 1230211AA or 123#11AA)\n");
    // Two runs make two handshakes, and 3 + 1 frames: the first run's three and the 123#22 that
    // preceded the bad line.
    EXPECT_EQ(adapter.Stop(), "handshakes 2, frames received 4, checksum errors 0, frames sent 4, frames dropped 0");
}

TEST(DumpOptionsTest, IdleTimeOutAndTheAsciiColumn) {
    const std::string feed = WriteFile("zarazoz_ascii.txt", "123#4142\n7FF#00112233445566\n");
    AdapterProcess adapter({"--feed", feed});
    const auto start = std::chrono::steady_clock::now();
    const Split r = ToolApart(adapter.device(), "dump -a -T 300");
    EXPECT_EQ(r.status, 0) << r.err;
    // Bytes that do not print show as a dot: 00 and 11 become "..", while 22 33 44 55 66 are the
    // characters "3DUf with the quote first. The column starts at the same place for 2 bytes as
    // for 7.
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
    // Two passes over three frames, with can1's frame left out of each: four frames go out and two
    // are counted as skipped. The log is named with -I here and as a plain argument in the runs
    // below.
    Split r = ToolApart(adapter.device(), "play -I " + log + " -l 2 -g 1 -v COM1=can0");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "  COM1  100   [1]  41\n  COM1  102   [1]  00\n  COM1  100   [1]  41\n  COM1  102   [1]  00\n");
    EXPECT_EQ(r.err, "zarazoz232: skipped 2 frame(s) of unmapped interfaces\n") << "one a pass";
    r = ToolApart(adapter.device(), "play -t -v " + log);
    EXPECT_EQ(Lines(r.out).size(), 3u) << "no mapping: every frame to the one port";
    // The left side names the port played to, by any of its names, or is refused.
    const std::string dev = adapter.device(), name = dev.substr(dev.rfind('/') + 1);
    struct Mapping {
        std::string args, err;
        int status;
    };
    // Status 2 stands for a mapping to another port, or for one that leaves nothing to send. A
    // mapping that names one absent interface beside a present one still plays, says so and ends
    // with 0.
    for (const Mapping& m : std::vector<Mapping>{
             {"play " + log + " COM2=can0", "zarazoz232: COM2=can0: the port is COM1 (give another with -p)\n", 2},
             {"-p " + dev + " play " + log + " COM2=can0",
              "zarazoz232: COM2=can0: the port is " + dev + " (COM1; give another with -p, one play a port)\n", 2},
             {"-p " + dev + " play -t " + log + " " + dev + "=can0 " + name + "=can1", "", 0},
             {"-p " + dev + " play -t " + log + " COM1=can1", "zarazoz232: skipped 2 frame(s) of unmapped interfaces\n", 0},
             // An interface the log has not: said, and with nothing sent, an error.
             {"play -t " + log + " COM1=can9",
              "zarazoz232: skipped 3 frame(s) of unmapped interfaces\n"
              "zarazoz232: " + log + " has no frames of can9 (its interfaces: can0, can1)\n", 2},
             {"play -t " + log + " COM1=can1 COM1=can7",
              "zarazoz232: skipped 2 frame(s) of unmapped interfaces\n"
              "zarazoz232: " + log + " has no frames of can7 (its interfaces: can0, can1)\n", 0},
         }) {
        r = ToolApart(dev, m.args);
        EXPECT_EQ(r.status, m.status) << m.args << "\n" << r.err;
        EXPECT_EQ(r.err, m.err) << m.args;
    }
    // A frame of an interface that goes nowhere is passed over before it is
    // judged: can1's 29-bit frame stops nothing that sends can0.
    const std::string mixed = WriteFile("zarazoz_map_29_" + std::to_string(getpid()) + ".log",
                                        "(1.000000) can0 100#41\n(1.100000) can1 12345678#11\n");
    r = ToolApart(adapter.device(), "play -t -v " + mixed + " COM1=can0");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "  COM1  100   [1]  41\n");
    EXPECT_EQ(r.err, "zarazoz232: skipped 1 frame(s) of unmapped interfaces\n");
    // Frames a pass passes over are counted in every pass.
    r = ToolApart(dev, "play -t -l 3 --skip-unsupported " + mixed);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "zarazoz232: skipped 3 frame(s) the adapter cannot carry\n");
    // The sum over every run above: 4 from the two mapped passes, 3 without a mapping, 3 + 1 + 1
    // from the table, where the refused mappings and can9 add nothing, 1 from the mixed log and 3
    // from its three passes make 16.
    EXPECT_THAT(adapter.Stop(), HasSubstr("frames received 16,"));
    std::remove(log.c_str());
    std::remove(mixed.c_str());
}

}  // namespace
}  // namespace testsupport

namespace testsupport {
namespace {

// Diagnostics over ISO-TP against the emulator's ECU, as isotpsend,
// isotprecv and isotpdump are used.
TEST(IsoTpToolTest, RequestsGetTheEcusPositiveResponse) {
    struct Case {
        // Further emulator options, appended to the --isotp-ecu pair that every case needs.
        std::vector<std::string> ecu;
        const char* args;
        const char* reply;
    };
    // 29 bytes, so the request takes a first frame with 6 bytes and four consecutive frames with
    // 7, 7, 7 and 2. At a block size of 3 the sender must wait for a second flow control before
    // the fourth.
    const std::string long_request = "2E F1 90 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A";
    for (const Case& c : {Case{{}, "-s 7E0 -d 7E8 22F190", "62 F1 90"},
                          Case{{}, "-s 7E0 -d 7E8 -p AA 22 F1 90", "62 F1 90"},
                          // Both ways in segments: the ECU's block size and STmin, ours.
                          Case{{"--isotp-bs", "2", "--isotp-stmin", "1"}, "-s 7E0 -d 7E8 2EF190", "6E F1 90"}}) {
        std::vector<std::string> args{"--isotp-ecu", "7E0:7E8"};
        args.insert(args.end(), c.ecu.begin(), c.ecu.end());
        AdapterProcess ecu(args);
        const Split r = ToolApart(ecu.device(), std::string("isotp request ") + c.args);
        EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
        EXPECT_EQ(r.out, std::string(c.reply) + "\n") << c.args;
    }
    AdapterProcess ecu({"--isotp-ecu", "7E0:7E8", "--isotp-bs", "3"});
    const Split r = ToolApart(ecu.device(), "isotp request -s 7E0 -d 7E8 " + long_request);
    EXPECT_EQ(r.status, 0) << r.err;
    // A positive response repeats the request with 40 hex added to the service byte, 2E to 6E.
    // substr(2) cuts off just the "2E" and keeps the blank after it.
    EXPECT_EQ(r.out, "6E" + long_request.substr(2) + "\n");
    // Nobody answers on another pair.
    const Split none = ToolApart(ecu.device(), "isotp request -s 7E1 -d 7E9 -t 300 3E00");
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "zarazoz232: isotp: no reply within 300 ms\n");
}

TEST(IsoTpToolTest, ReceivingPrintsEachMessageAndEndsAFaultyOneWithAMessage) {
    const std::string feed = WriteFile("zarazoz_isotp.txt",
                                       "7E8#0362F190\n"
                                       "123#0102\n"
                                       "7E8#100A62F190010203\n7E8#2104050607\n"
                                       "7E8#100A62F190010203\n7E8#2304050607\n"
                                       "7E8#02517F\n");
    AdapterProcess adapter({"--feed", feed});
    // -n counts finished messages. The second 100A message breaks off because its consecutive
    // frame carries number 3 (23) where 1 (21) is due; it is reported and not counted, so the
    // short 51 7F becomes the third and the exit status stays 0.
    const Split r = ToolApart(adapter.device(), "isotp recv -s 7E0 -d 7E8 -n 3");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "62 F1 90\n62 F1 90 01 02 03 04 05 06 07\n51 7F\n");
    EXPECT_EQ(r.err, "zarazoz232: isotp: a consecutive frame out of sequence\n");
    // Each first frame got its flow control from 7E0.
    EXPECT_THAT(adapter.Stop(), HasSubstr("frames received 2,"));
    std::remove(feed.c_str());
}

// A receiver of the test's own that has no room: its flow control says so.
TEST(IsoTpToolTest, AnOverflowingReceiverEndsTheSendWithThatMessage) {
    // Each flow control answers the first frame: one that came before it would be dropped.
    ScriptedAdapter adapter(":0307E800320000DC\r", ":0807E000");  // 7E8: FC, overflow
    // 40 hex digits are 20 bytes, too many for a single frame, which forces a first frame and with
    // it the wait for flow control.
    const Split r = ToolApart(adapter.pty().device(), "isotp send -s 7E0 -d 7E8 " + std::string(40, 'A'));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zarazoz232: isotp: the receiver has no room for the message (flow control: overflow)\n");
    // Silence instead: the wait for flow control is the time-out's.
    ScriptedAdapter silent("");
    const Split quiet = ToolApart(silent.pty().device(), "isotp send -s 7E0 -d 7E8 -t 200 " + std::string(40, 'A'));
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err, "zarazoz232: isotp: no flow control within 200 ms\n");
    // A long request that got its flow control, then nothing: no reply.
    ScriptedAdapter no_answer(":0307E800300000DE\r", ":0807E000");  // 7E8: FC, go on
    // The flow control 30 00 00 sets no block limit, so the remaining 14 bytes go out in two
    // consecutive frames without another wait. What runs out here is the wait for the reply.
    const Split r2 = ToolApart(no_answer.pty().device(), "isotp request -s 7E0 -d 7E8 -t 200 " + std::string(40, 'A'));
    EXPECT_EQ(r2.status, 1);
    EXPECT_EQ(r2.err, "zarazoz232: isotp: no reply within 200 ms\n");
}

TEST(IsoTpToolTest, DumpDecodesThePairsFrames) {
    const std::string feed = WriteFile("zarazoz_isotpdump.txt",
                                       "7E0#0322F190\n123#0102\n7E8#100A62F190010203\n7E0#300005\n7E8#2104050607\n");
    AdapterProcess adapter({"--feed", feed});
    // The dump runs until a signal, so timeout ends it after 2 s. Only the output is compared,
    // because timeout without --preserve-status reports a status of its own.
    const ToolRun r = RunShell("DEVO232_COM1='" + adapter.device() + "' timeout -s INT 2 '" ZARAZOZ_HOST_COMMAND
                               "' isotp dump -s 7E0 -d 7E8 2>&1");
    // The high digit of the first byte selects the kind: 03 is a single frame of length 3, 10 0A a
    // first frame of length 10, 30 00 05 a flow control with block size 0 and STmin 5, 21
    // consecutive frame 1. 123#0102 belongs to neither identifier and is left out.
    EXPECT_EQ(r.output,
              "  COM1  7E0  SF length 3: 22 F1 90\n"
              "  COM1  7E8  FF length 10: 62 F1 90 01 02 03\n"
              "  COM1  7E0  FC CTS BS 0 STmin 5\n"
              "  COM1  7E8  CF 1: 04 05 06 07\n");
    std::remove(feed.c_str());
}

// A peer of the test's own that answers the first frame of a long message
// with a single frame every 0.3 s, for up to 6 s, and never with a flow
// control: the wait for it ends at -t all the same.
TEST(IsoTpToolTest, TheWaitForFlowControlEndsAtItsTimeOutHoweverMuchElseArrives) {
    RawPty pty;
    // Shared by the two threads, hence atomic. Set once the tool has ended, it lets the peer leave
    // its loop early; the 6 s limit ends the loop otherwise.
    std::atomic<bool> done{false};
    std::thread peer([&] {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
        while (!done && std::chrono::steady_clock::now() < until) {
            got += pty.Receive(50);
            if (got.find('U') != std::string::npos) {
                pty.Send("U");
                // Drops the "U" just answered; left in the text, it would be found and answered
                // again in every round.
                got.clear();
            }
            if (got.find(":087E0") != std::string::npos) {
                pty.Send(":0307E800027E008E\r");  // 7E8: a single frame, 7E 00
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const Split r = ToolApart(pty.device(), "isotp send -s 7E0 -d 7E8 -t 500 " + std::string(40, 'A'));
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    peer.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zarazoz232: isotp: no flow control within 500 ms\n");
    // Not a timing goal: before, it waited as long as the peer went on.
    EXPECT_LT(took, std::chrono::seconds(4));
}

TEST(IsoTpToolTest, ANewMessageEndsTheOldOneAndAStrayFlowControlIsIgnored) {
    const std::string feed = WriteFile("zarazoz_isotp_cut.txt",
                                       "7E8#100A62F190010203\n7E8#0362F190\n"                    // cut short by a SF
                                       "7E8#100A62F190010203\n7E8#300000\n7E8#2104050607\n");  // a stray FC
    AdapterProcess adapter({"--feed", feed});
    // Two messages finish out of three begun: the single frame replaces the unfinished one before
    // it, and the last survives the flow control between its frames.
    const Split r = ToolApart(adapter.device(), "isotp recv -s 7E0 -d 7E8 -n 2");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "62 F1 90\n62 F1 90 01 02 03 04 05 06 07\n");
    EXPECT_EQ(r.err, "zarazoz232: isotp: a new message began before this one ended\n");
    std::remove(feed.c_str());
}

TEST(IsoTpToolTest, TheMessageFromStandardInputAsIsotpsendTakesIt) {
    AdapterProcess ecu({"--isotp-ecu", "7E0:7E8"});
    const ToolRun r = RunShell("echo 22 F1 90 | DEVO232_COM1='" + ecu.device() + "' '" ZARAZOZ_HOST_COMMAND
                               "' isotp request -s 7E0 -d 7E8 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "62 F1 90\n");
    // The two lines make one message of 3 + 8 = 11 bytes: line ends separate bytes just as blanks
    // do. Eleven bytes need a first frame and one consecutive frame.
    const ToolRun sent = RunShell("printf '2E F1 90\\n01 02 03 04 05 06 07 08\\n' | DEVO232_COM1='" + ecu.device() +
                                  "' '" ZARAZOZ_HOST_COMMAND "' isotp send -s 7E0 -d 7E8 2>&1");
    EXPECT_EQ(sent.status, 0) << sent.output;
    // Empty standard input is a usage error with status 2, and the count below confirms that it
    // put no frame on the line.
    const ToolRun empty = RunShell("DEVO232_COM1='" + ecu.device() + "' '" ZARAZOZ_HOST_COMMAND
                                   "' isotp send -s 7E0 -d 7E8 </dev/null 2>&1");
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.output, "zarazoz232: isotp send needs the message in hex, such as 22F190\n");
    EXPECT_THAT(ecu.Stop(), HasSubstr("frames received 3,"));  // a SF, then a FF and its CF
}

TEST(IsoTpToolTest, ASignalDuringARequestSaysItWasInterrupted) {
    AdapterProcess adapter({});  // a loopback adapter: nobody answers on 7E8
    // The signal comes after 1 s, well inside the 5 s wait for a reply. --preserve-status passes
    // on the tool's own exit status, which would otherwise be hidden behind that of timeout.
    const ToolRun r = RunShell("DEVO232_COM1='" + adapter.device() + "' timeout --preserve-status -s INT 1 '"
                               ZARAZOZ_HOST_COMMAND "' isotp request -s 7E0 -d 7E8 -t 5000 3E00 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "zarazoz232: isotp: interrupted\n");
}

TEST(IsoTpToolTest, DumpPrintsTimeStampsAsCandump) {
    const std::string feed = WriteFile("zarazoz_isotp_stamps.txt", "7E0#0322F190\n7E8#0362F190\n");
    AdapterProcess adapter({"--feed", feed});
    // No -s or -d here, so frames of both identifiers are shown. With -t z the time counts from
    // the first frame: its stamp is exactly zero, while the second depends on the run and is
    // checked for its form only.
    const ToolRun r = RunShell("DEVO232_COM1='" + adapter.device() + "' timeout -s INT 1 '" ZARAZOZ_HOST_COMMAND
                               "' isotp dump -t z 2>&1");
    EXPECT_THAT(r.output, MatchesRegex(R"( \(000\.000000\)  COM1  7E0  SF length 3: 22 F1 90\s)"
                                       R"( \([0-9]{3}\.[0-9]{6}\)  COM1  7E8  SF length 3: 62 F1 90\s)"));
    std::remove(feed.c_str());
}

}  // namespace
}  // namespace testsupport
