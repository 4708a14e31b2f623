// libFuzzer target for the wire decoder. Besides "no crash, no sanitizer
// report" it checks properties that hold for every input:
//  - a decoded frame holds valid UTF-8 text only, and config numbers only as
//    64-bit floats;
//  - a decoded config, written by the canonical encoder as a detail map and
//    framed again, decodes to the same config (floats round-trip exactly);
//  - the decoded message, written again as a plain JSON frame, decodes to
//    the same message (each of these two on one input in eight);
//  - the encoder writes a window of the input bytes, taken as a string, as
//    valid JSON that reads back as those bytes with each invalid UTF-8 byte
//    as U+FFFD, and never writes a raw control character, <, >, &, U+2028
//    or U+2029. The window is short and moves with the input's length, so
//    every part of a long frame is written over the run while each input
//    costs little beyond its decoding (this and the next check run for one
//    input in eight);
//  - the first 8 input bytes taken as a double are written in Go's form and
//    read back to the same value.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/codec.h"

namespace {

using kestrune::protocol::AgentAssignmentConfig;
using kestrune::protocol::CheckResultPayload;
using kestrune::protocol::Json;
using kestrune::protocol::ServerToAgentMessage;

// Printing the reason before trapping puts it in the fuzzer's log, and the trap makes libFuzzer
// keep the input as a crash. Because this never returns, the switch in checkConfig can call it
// without a break and not fall into the next case.
[[noreturn]] void fail(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    __builtin_trap();
}

void check(bool condition, const char* what) {
    if (!condition) {
        fail(what);
    }
}

// Code point decoding written independently of the codec's table form:
// decode, then reject overlong forms, surrogates and values past U+10FFFF.
std::size_t referenceSequenceLength(std::string_view s, std::size_t i) {
    // Bytes are taken as unsigned because a plain char may be negative, which would satisfy b <
    // 0x80 wrongly. Zero means no valid sequence starts here; i must be below s.size().
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        n = 2;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    // Tested before any continuation byte is read, so a sequence cut off by the end of the text
    // counts as invalid and is not read past the end.
    if (i + n > s.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by sequence length, with the smallest code point that needs that length; slots 0 and
    // 1 only pad, as n is 2 to 4 here. C0 AF decodes to 0x2F, below 0x80, so it is rejected as
    // overlong.
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        return 0;
    }
    return n;
}

std::string referenceRepair(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = referenceSequenceLength(s, i);
        // Only one byte is skipped per replacement, so the bytes after a broken lead are judged
        // afresh. A text ending in E2 82 yields two U+FFFD, one for each byte.
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = referenceSequenceLength(s, i);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

// Iterative walk: every string and key valid UTF-8, every number a float.
// Returns the nesting depth.
std::size_t checkConfig(const Json& root) {
    // An explicit stack keeps hostile nesting from exhausting the call stack. It holds pointers
    // into root, which must stay unmodified during the walk. The root counts as depth 1, so
    // {"a":[1]} has depth 3.
    std::vector<std::pair<const Json*, std::size_t>> stack{{&root, 1}};
    std::size_t deepest = 0;
    while (!stack.empty()) {
        // Copied, not bound by reference: the pop and the later pushes would leave a reference
        // into the vector dangling.
        const auto [value, depth] = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, depth);
        switch (value->type()) {
        case Json::value_t::string:
            check(validUtf8(value->get_ref<const std::string&>()), "config string not UTF-8");
            break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            fail("config number not a float");
        case Json::value_t::number_float:
            check(std::isfinite(value->get<double>()), "config number not finite");
            break;
        case Json::value_t::object:
            for (auto it = value->begin(); it != value->end(); ++it) {
                check(validUtf8(it.key()), "config key not UTF-8");
                stack.emplace_back(&it.value(), depth + 1);
            }
            break;
        case Json::value_t::array:
            for (const Json& element : *value) {
                stack.emplace_back(&element, depth + 1);
            }
            break;
        case Json::value_t::binary:
        case Json::value_t::discarded:
            fail("config holds a non-JSON value");
        // Null and booleans carry neither text nor a number, so they only count towards the depth.
        default:
            break;
        }
    }
    return deepest;
}

// Gets the encoder's text for one map by sending it as the detail of an otherwise empty result and
// cutting away the frame around it.
std::string encodeDetail(const Json& detail) {
    CheckResultPayload result;
    result.Detail = detail;
    const auto encoded = kestrune::protocol::encodeMessage(kestrune::protocol::ResultsMessage({result}));
    check(encoded.ok(), "encoder refused a decoded config");
    const std::string& text = encoded.value();
    // The cut relies on this exact text: the field order and the empty strings of a default
    // result. A change to the frame's layout must be mirrored here.
    const std::string head = R"({"type":"results","results":[{"targetId":"","assignmentId":"","ts":"","status":"")";
    check(text.rfind(head, 0) == 0, "unexpected result frame");
    // The three extra characters are the closing }]} of result, list and frame. With nothing else
    // after the head, the detail was left out.
    if (text.size() == head.size() + 3) {
        return "{}"; // an empty map is omitted
    }
    const std::string detailHead = head + R"(,"detail":)";
    check(text.rfind(detailHead, 0) == 0, "detail missing");
    return text.substr(detailHead.size(), text.size() - detailHead.size() - 3);
}

Json frameOf(const ServerToAgentMessage& message) {
    Json frame = Json::object();
    frame["type"] = message.Type;
    frame["requestId"] = message.RequestID;
    // A missing list is written as null and an empty one as [], so that checkDecoded can tell
    // whether the difference survives.
    if (message.Assignments) {
        Json list = Json::array();
        for (const AgentAssignmentConfig& a : *message.Assignments) {
            // The JSON library turns a braced list of pairs that each begin with a string into an
            // object, so this appends one object per assignment.
            list.push_back({{"assignmentId", a.AssignmentID},
                            {"targetId", a.TargetID},
                            {"intervalSec", a.IntervalSec},
                            {"targetType", a.TargetType},
                            {"config", a.Config}});
        }
        frame["assignments"] = std::move(list);
    } else {
        frame["assignments"] = nullptr;
    }
    return frame;
}

// The round trips below cost a second decoding or more, so each input gets
// one of them (or the encoder checks further down), picked by a hash of its
// bytes: a failure reproduces, and any input gets every turn as the fuzzer
// mutates it, while the decoder, the reader under test, keeps most of the
// time. The validity checks run on every input.
enum class Turn { Encoder, ConfigRoundTrip, MessageRoundTrip, DecodeOnly };

Turn turnOf(std::string_view input) {
    std::uint32_t hash = 2166136261u ^ static_cast<std::uint32_t>(input.size());
    for (std::size_t i = 0; i < input.size() && i < 32; ++i) {
        hash = (hash ^ static_cast<unsigned char>(input[i])) * 16777619u;
    }
    const std::uint32_t turn = hash >> 29; // one of eight
    return turn < 3 ? static_cast<Turn>(turn) : Turn::DecodeOnly;
}

// Recursive copies and writers in the round trips: keep them shallow.
constexpr std::size_t kRoundTripDepth = 200;

void checkConfigRoundTrip(const Json& config) {
    const std::string detail = encodeDetail(config);
    const auto again = kestrune::protocol::decodeMessage(R"({"assignments":[{"config":)" + detail + "}]}");
    check(again.has_value(), "encoded config does not decode");
    check(again->Assignments->front().Config == config, "config changed through encode and decode");
}

void checkMessageRoundTrip(const ServerToAgentMessage& message) {
    const auto again = kestrune::protocol::decodeMessage(frameOf(message).dump());
    check(again.has_value(), "re-framed message does not decode");
    check(again->Type == message.Type && again->RequestID == message.RequestID, "message text changed");
    check(again->Assignments.has_value() == message.Assignments.has_value(), "assignments presence changed");
    if (message.Assignments) {
        check(again->Assignments->size() == message.Assignments->size(), "assignment count changed");
        for (std::size_t i = 0; i < message.Assignments->size(); ++i) {
            const AgentAssignmentConfig& x = (*message.Assignments)[i];
            const AgentAssignmentConfig& y = (*again->Assignments)[i];
            check(x.AssignmentID == y.AssignmentID && x.TargetID == y.TargetID && x.IntervalSec == y.IntervalSec &&
                      x.TargetType == y.TargetType && x.Config == y.Config,
                  "assignment changed");
        }
    }
}

void checkDecoded(const ServerToAgentMessage& message, Turn turn) {
    check(validUtf8(message.Type) && validUtf8(message.RequestID), "message text not UTF-8");
    std::size_t deepest = 0;
    if (message.Assignments) {
        for (const AgentAssignmentConfig& a : *message.Assignments) {
            check(validUtf8(a.AssignmentID) && validUtf8(a.TargetID) && validUtf8(a.TargetType),
                  "assignment text not UTF-8");
            check(a.Config.is_null() || a.Config.is_object(), "config neither null nor an object");
            if (a.Config.is_object()) {
                const std::size_t depth = checkConfig(a.Config);
                deepest = std::max(deepest, depth);
                if (turn == Turn::ConfigRoundTrip && depth <= kRoundTripDepth) {
                    checkConfigRoundTrip(a.Config);
                }
            }
        }
    }
    if (turn == Turn::MessageRoundTrip && deepest <= kRoundTripDepth) {
        checkMessageRoundTrip(message);
    }
}

// Bytes compared one by one: the sanitizer's hooks on memcmp would turn a
// scan of the whole text into most of an input's cost.
bool holdsRawSeparator(std::string_view text) {
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] == '\xE2' && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            return true;
        }
    }
    return false;
}

// The encoder checks take the input's bytes as a string and a float, not
// as a frame (on the inputs whose turn they are).
constexpr std::size_t kEncodingWindow = 96;

std::string_view encodingWindow(std::string_view input) {
    if (input.size() <= kEncodingWindow) {
        return input;
    }
    const std::size_t start = (input.size() * 7919) % (input.size() - kEncodingWindow + 1);
    return input.substr(start, kEncodingWindow);
}

void checkStringEncoding(std::string_view input) {
    Json detail = Json::object();
    detail[std::string(input)] = std::string(input);
    const std::string text = encodeDetail(detail);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        check(c >= 0x20 && c != '<' && c != '>' && c != '&', "raw character that must be escaped");
    }
    check(!holdsRawSeparator(text), "raw line or paragraph separator");
    const Json parsed = Json::parse(text, nullptr, false);
    check(!parsed.is_discarded() && parsed.is_object() && parsed.size() == 1, "encoded string is not JSON");
    const std::string expected = referenceRepair(input);
    check(parsed.begin().key() == expected && parsed.begin().value() == expected, "string changed through encoding");
}

// The value must be finite, since encodeDetail fails when the encoder refuses the message.
void checkFloat(double value) {
    const std::string text = encodeDetail(Json{{"v", value}});
    check(text.rfind(R"({"v":)", 0) == 0, "float frame");
    // Drops the five characters of {"v": and the closing brace: {"v":1.5} has nine characters,
    // leaving three, 1.5.
    const std::string number = text.substr(5, text.size() - 6);
    double back = 0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), back);
    check(result.ec == std::errc{} && result.ptr == number.data() + number.size(), "float text unreadable");
    // Comparing bytes also catches a lost sign on negative zero, which == would accept.
    check(std::memcmp(&back, &value, sizeof back) == 0, "float does not round-trip");
    const double magnitude = std::fabs(value);
    const bool exponent = number.find('e') != std::string::npos;
    // Zero is written plainly although it lies below 1e-6. The lower bound itself is plain too,
    // while 1e21 already takes an exponent.
    check(exponent == (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)), "exponent form chosen wrongly");
    check(number.find("e+0") == std::string::npos && number.find("e-0") == std::string::npos,
          "exponent with leading zero");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    const std::optional<ServerToAgentMessage> message = kestrune::protocol::decodeMessage(frame);
    const Turn turn = turnOf(frame);
    if (message) {
        checkDecoded(*message, turn);
    }
    if (turn != Turn::Encoder) {
        return 0;
    }
    checkStringEncoding(encodingWindow(frame));
    if (size >= 8) {
        double value = 0;
        std::memcpy(&value, data, sizeof value);
        if (!std::isfinite(value)) {
            CheckResultPayload result;
            result.Detail = Json{{"v", value}};
            check(!kestrune::protocol::encodeMessage(kestrune::protocol::ResultsMessage({result})).ok(),
                  "non-finite float encoded");
        } else {
            checkFloat(value);
        }
    }
    return 0;
}
