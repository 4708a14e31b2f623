// The wire decoder. nlohmann/json parses; a SAX handler
// (decode_handler.h) maps the events onto the records.
//
// Where nlohmann is stricter than the rules, the frame is repaired first:
// invalid UTF-8 inside strings and unpaired surrogate escapes become U+FFFD,
// exactly where Go's encoding/json would put one.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "protocol/codec.h"
#include "protocol/decode_handler.h"
#include "protocol/wire_text.h"

namespace kestrune::protocol {
namespace {

using decoding::Handler;

// The handler's events with the reason of the first refusal kept.
class Explained {
public:
    using number_integer_t = Handler::number_integer_t;
    using number_unsigned_t = Handler::number_unsigned_t;
    using number_float_t = Handler::number_float_t;
    using string_t = Handler::string_t;
    using binary_t = Handler::binary_t;

    explicit Explained(Handler& handler) : handler_(handler) {}

    bool null() { return explain(handler_.null(), "null"); }
    bool boolean(bool value) { return explain(handler_.boolean(value), "true or false"); }
    bool number_integer(number_integer_t value) { return explain(handler_.number_integer(value), "a number"); }
    bool number_unsigned(number_unsigned_t value) {
        const bool beyond = value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return explain(handler_.number_unsigned(value), beyond ? "a number beyond 64-bit integers" : "a number");
    }
    bool number_float(number_float_t value, const string_t& text) {
        return explain(handler_.number_float(value, text), "a number that is not an integer");
    }
    bool string(string_t& value) { return explain(handler_.string(value), "a string"); }
    bool binary(binary_t& value) { return explain(handler_.binary(value), "binary data"); }
    bool start_object(std::size_t size) { return explain(handler_.start_object(size), "an object"); }
    bool key(string_t& name) { return explain(handler_.key(name), "a member name"); }
    bool end_object() { return explain(handler_.end_object(), "the end of an object"); }
    bool start_array(std::size_t size) { return explain(handler_.start_array(size), "an array"); }
    bool end_array() { return explain(handler_.end_array(), "the end of an array"); }
    // The position only: the parser's own message quotes the frame.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        keep("not JSON (syntax error near byte " + std::to_string(position) + ")");
        return false;
    }

    const std::string& reason() const { return reason_; }

private:
    bool explain(bool accepted, std::string_view got) {
        if (!accepted) {
            keep(handler_.refusal(got));
        }
        return accepted;
    }
    void keep(std::string reason) {
        if (reason_.empty()) {
            reason_ = std::move(reason);
        }
    }

    Handler& handler_;
    std::string reason_;
};

} // namespace

Decoded decodeMessage(std::string_view frame) {
    // nlohmann skips a byte order mark and stops at a NUL byte; to Go's
    // decoder both are syntax errors (a NUL inside a string too).
    if (frame.substr(0, 3) == "\xEF\xBB\xBF") {
        return Decoded::dropped("not JSON (a byte order mark)");
    }
    if (const auto nul = frame.find('\0'); nul != std::string_view::npos) {
        return Decoded::dropped("not JSON (a NUL byte at byte " + std::to_string(nul) + ")");
    }
    try {
        PreparedFrame prepared = prepareFrame(frame);
        const std::string_view text = prepared.changed ? std::string_view(prepared.text) : frame;
        Handler handler(std::move(prepared.overflowing));
        Explained explained(handler);
        if (!Json::sax_parse(text.begin(), text.end(), &explained)) {
            return Decoded::dropped(explained.reason().empty() ? std::string("not JSON") : explained.reason());
        }
        if (!handler.done()) {
            return Decoded::dropped("an incomplete message");
        }
        return std::move(handler.message);
    } catch (const std::exception& e) {
        return Decoded::dropped(std::string("cannot decode: ") + e.what());
    }
}

} // namespace kestrune::protocol
