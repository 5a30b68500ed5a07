#include "common/record_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarazoz::tools {
namespace {

// Events as letters: U handshake, F(line) frame, B(line) bad.
std::string Split(const std::vector<std::string>& chunks) {
    std::string events;
    RecordSplitter s({[&] { events += "U "; }, [&](const std::string& l) { events += "F" + l + " "; },
                      [&](const std::string& l) { events += "B" + l + " "; }});
    for (const auto& c : chunks) s.Feed(c);
    return events;
}

TEST(RecordSplitterTest, LinesWithoutLineEndsAreCutByTheirLengthField) {
    struct Case {
        std::vector<std::string> chunks;
        const char* events;
    };
    const Case cases[] = {
        {{"U"}, "U "},
        {{":0201230011AA1F:00012300DC"}, "F:0201230011AA1F F:00012300DC "},
        {{":02012", "30011A", "A1F"}, "F:0201230011AA1F "},
        {{"U:0807df0002011c0000000000F3U"}, "U F:0807df0002011c0000000000F3 U "},
        {{":0201230011AA1E"}, "B:0201230011AA1E "},                 // checksum off by one
        {{":04012300AA2E:00012300DC"}, "B:04012300AA2E F:00012300DC "},  // data cut short
        {{":0101230011U"}, "B:0101230011 U "},                      // a handshake cuts a line
        {{"noise\r\n:00012300DC"}, "F:00012300DC "},                // noise between lines is skipped
    };
    for (const Case& c : cases) EXPECT_EQ(Split(c.chunks), c.events) << c.chunks[0];
}

}  // namespace
}  // namespace zarazoz::tools
