// The frame-kind rewriter of the WebSocket read path, on byte streams cut at
// every point: text frames become binary ones, and nothing else changes.

#include "web/coalescing_stream_linux.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune::web::beastio {
namespace {

// One frame as a server writes it; `mask` for the rare server that masks.
std::string frame(unsigned char first, const std::string& payload, bool mask = false) {
    std::string out(1, static_cast<char>(first));
    const unsigned char maskBit = mask ? 0x80 : 0;
    if (payload.size() < 126) {
        out += static_cast<char>(maskBit | payload.size());
    } else if (payload.size() < 65536) {
        out += static_cast<char>(maskBit | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xff);
    } else {
        out += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            out += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xff);
        }
    }
    if (mask) {
        out += std::string("\x01\x02\x03\x04", 4); // left as it is: only the kind changes
    }
    return out + payload;
}

TEST(FrameKindRewriter, MarksTextFramesBinaryWhereverTheStreamIsCut) {
    // Payloads that look like frame headers and like the end of a head.
    const std::string tricky = std::string("\x81\x05hello\r\n\r\n\x01\x89", 13) + "\xff\xfe";
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r";
    const std::string stream_in = head + "\n" + frame(0x81, tricky) + frame(0x01, std::string(300, '\x81')) +
                                  frame(0x89, "ping") + frame(0x80, tricky) + frame(0x82, "binary") +
                                  frame(0x81, std::string(70000, '\x01'), true) + frame(0x88, "\x03\xe8");
    std::string expected = stream_in;
    // The header offsets of the text-kind frames (opcode 1), and nothing else.
    std::size_t at = head.size() + 1;
    expected[at] = '\x82';
    at += 2 + tricky.size();
    expected[at] = '\x02';
    for (const std::size_t cut :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, stream_in.size()}) {
        std::string bytes = stream_in;
        FrameKindRewriter rewriter;
        for (std::size_t offset = 0; offset < bytes.size(); offset += cut) {
            const std::size_t n = std::min(cut, bytes.size() - offset);
            rewriter.scan(reinterpret_cast<unsigned char*>(bytes.data()) + offset, n);
        }
        // The masked text frame near the end is rewritten too.
        std::string want = expected;
        const std::size_t masked = head.size() + 1 + frame(0x81, tricky).size() +
                                   frame(0x01, std::string(300, '\x81')).size() + frame(0x89, "ping").size() +
                                   frame(0x80, tricky).size() + frame(0x82, "binary").size();
        want[masked] = '\x82';
        EXPECT_TRUE(bytes == want) << "cut every " << cut << " bytes";
    }
}

} // namespace
} // namespace kestrune::web::beastio
