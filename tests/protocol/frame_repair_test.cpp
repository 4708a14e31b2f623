// The repair a frame gets before nlohmann reads it, at the places where the
// scan changes pace: a stop byte at each position of an 8-byte word, a frame
// that ends inside a string or an escape, and number tokens on either side
// of the length where a float could overflow.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/wire_text.h"

namespace kestrune::protocol {
namespace {

struct RepairCase {
    std::string frame;
    std::string repaired; // the frame itself when nothing changes
    std::vector<std::size_t> overflowing;
};

void expectRepairs(const std::vector<RepairCase>& cases) {
    for (const RepairCase& c : cases) {
        const PreparedFrame prepared = prepareFrame(c.frame);
        EXPECT_EQ(prepared.changed, c.repaired != c.frame) << c.frame;
        EXPECT_EQ(prepared.changed ? prepared.text : c.frame, c.repaired) << c.frame;
        EXPECT_EQ(prepared.overflowing, c.overflowing) << c.frame;
    }
}

TEST(FrameRepair, StringContentAtEveryPositionOfAWord) {
    std::vector<RepairCase> cases;
    for (std::size_t lead = 0; lead <= 17; ++lead) {
        const std::string run(lead, 'a');
        // An invalid byte, a valid two-byte sequence, an escaped quote, and
        // a lone surrogate escape, each after a run of plain bytes.
        cases.push_back({"\"" + run + "\xFF" + "tail\"", "\"" + run + "\xEF\xBF\xBD" + "tail\"", {}});
        cases.push_back({"\"" + run + "\xC3\xA9" + "tail\"", "\"" + run + "\xC3\xA9" + "tail\"", {}});
        cases.push_back({"\"" + run + "\\\"12345678\",1e999", "\"" + run + "\\\"12345678\",0", {0}});
        cases.push_back({"\"" + run + "\\uD800 more text\"", "\"" + run + "\\ufffd more text\"", {}});
        cases.push_back({"\"" + run + "\\uD83D\\uDE00\"", "\"" + run + "\\uD83D\\uDE00\"", {}});
        // Quotes close the string wherever they fall: what follows is
        // outside again, where a number is seen and a high byte is left.
        cases.push_back({"[\"" + run + "\",1e999,\xFF]", "[\"" + run + "\",0,\xFF]", {0}});
    }
    expectRepairs(cases);
}

TEST(FrameRepair, FrameEndingInsideAStringOrAnEscape) {
    expectRepairs({
        {"\"abcdefghijklmnop\xFF", "\"abcdefghijklmnop\xEF\xBF\xBD", {}},
        {"\"abcdefghijklmnop\xE2\x82", "\"abcdefghijklmnop\xEF\xBF\xBD\xEF\xBF\xBD", {}},
        {"\"abcdefgh\\", "\"abcdefgh\\", {}},
        {"\"abcdefg\\", "\"abcdefg\\", {}},
        {"\"abcdefgh\\uD800", "\"abcdefgh\\ufffd", {}},
        {"\"abcdefgh\\uD800\\uDC0", "\"abcdefgh\\ufffd\\uDC0", {}},
        {"\"abcdefgh", "\"abcdefgh", {}},
    });
}

TEST(FrameRepair, NumbersTooLargeForAFloatAreCountedAndReplaced) {
    const std::string nines300(300, '9');
    const std::string nines308(308, '9'); // about 1e308: still finite
    const std::string nines309(309, '9');
    const std::string tiny = "0." + std::string(400, '0') + "1"; // reads as zero, no overflow
    expectRepairs({
        {"[1e400,\"1e400\",-1e400,1e-400,2]", "[0,\"1e400\",0,1e-400,2]", {0, 1}},
        {"[" + nines300 + "," + nines308 + "," + nines309 + "]", "[" + nines300 + "," + nines308 + ",0]", {2}},
        {"[-" + nines309 + "," + tiny + "]", "[0," + tiny + "]", {0}},
        {"[1.5E+999,1.5e308,17976931348623159e292]", "[0,1.5e308,0]", {0, 2}},
        // Not a number by the grammar: left for the parser to refuse.
        {"[1e999e1,--1e999]", "[1e999e1,--1e999]", {}},
    });
}

} // namespace
} // namespace kestrune::protocol
