#include "sysinfo/product_key.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/paths.h"

namespace kestrune::sysinfo {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr char kAlphabet[] = "BCDFGHJKMPQRTVWXY2346789";

// A DigitalProductId of `size` bytes whose key bytes (52..66) hold the
// base-24 number spelled by `digits` (most significant first), with the
// newer layout's flag bit set when asked.
Bytes productId(std::size_t size, const std::string& digits, bool newLayout) {
    Bytes value(size, 0xA5); // the bytes around the key must not matter
    std::vector<unsigned> number(15, 0);
    for (const char c : digits) {
        unsigned carry = static_cast<unsigned>(std::string(kAlphabet).find(c));
        for (auto& byte : number) {
            const unsigned v = byte * 24 + carry;
            byte = v & 0xFF;
            carry = v >> 8;
        }
    }
    for (std::size_t i = 0; i < 15; ++i) {
        value[52 + i] = static_cast<std::uint8_t>(number[i]);
    }
    if (newLayout) {
        value[66] |= 0x08;
    }
    return value;
}

TEST(ProductKey, BothLayoutsAtBothSizes) {
    struct Case {
        const char* name;
        std::string digits; // 25 base-24 digits, first to last
        bool newLayout;
        std::string key;
    };
    // In the newer layout the first digit's remainder says where the "N"
    // goes among the other 24 digits, and the first digit itself is dropped.
    const std::vector<Case> cases = {
        {"original, number 1", "BBBBBBBBBBBBBBBBBBBBBBBBC", false, "BBBBB-BBBBB-BBBBB-BBBBB-BBBBC"},
        {"original, every digit", "HBCDFGHJKMPQRTVWXY2346789", false, "HBCDF-GHJKM-PQRTV-WXY23-46789"},
        {"newer, N first", "BBBBBBBBBBBBBBBBBBBBBBBBC", true, "NBBBB-BBBBB-BBBBB-BBBBB-BBBBC"},
        {"newer, N after five digits", "HBCDFGHJKMPQRTVWXY2346789", true, "BCDFG-NHJKM-PQRTV-WXY23-46789"},
        {"newer, N before the last digit (remainder 23)", "9BCDFGHJKMPQRTVWXY2346789", true,
         "BCDFG-HJKMP-QRTVW-XY234-678N9"},
    };
    for (const auto& c : cases) {
        for (const std::size_t size : {67u, 164u}) {
            EXPECT_EQ(decodeProductKey(productId(size, c.digits, c.newLayout)), c.key) << c.name << ", " << size;
        }
    }
}

TEST(ProductKey, ShortValuesGiveNothing) {
    EXPECT_EQ(decodeProductKey(productId(164, "HBCDFGHJKMPQRTVWXY2346789", false)).size(), 29u);
    const Bytes full = productId(67, "HBCDFGHJKMPQRTVWXY2346789", false);
    EXPECT_EQ(decodeProductKey(std::span(full).first(66)), "");
    EXPECT_EQ(decodeProductKey({}), "");
}

Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Real and constructed values with the keys they hold.
TEST(ProductKey, PublishedVectors) {
    std::istringstream in(
        testing::readFile(testing::sourcePath("tests/fixtures/product_key/digitalproductid_vectors.tsv")));
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) {
            fields.push_back(cell);
        }
        ASSERT_EQ(fields.size(), 5u) << line;
        const Bytes value = fromHex(fields[4]);
        ASSERT_EQ(value.size(), 164u) << fields[0];
        EXPECT_EQ(decodeProductKey(value), fields[2]) << fields[0];
        EXPECT_EQ(decodeProductKey(std::span(value).first(67)), fields[2]) << fields[0] << " (67 bytes)";
        ++rows;
    }
    EXPECT_EQ(rows, 10);

    const std::string real = testing::readFile(
        testing::sourcePath("tests/fixtures/product_key/winprodkeyfinder_win10pro-generic_win8layout_164b.bin"));
    const Bytes realValue(real.begin(), real.end());
    ASSERT_EQ(realValue.size(), 164u);
    EXPECT_EQ(decodeProductKey(realValue), "VK7JG-NPHTM-C97JM-9MPGT-3V66T");
}

} // namespace
} // namespace kestrune::sysinfo
