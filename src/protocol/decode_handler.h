#pragma once

// The decoder's SAX handler (decoder.cpp alone includes it): nlohmann's
// parse events mapped onto the records as they come, so that the member
// order is seen (the last duplicate wins, also across spellings of one key)
// and a type mismatch stops the parse at once. Apart from decoder.cpp since
// the rules for every member fill a file of their own.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/member_names.h"
#include "protocol/types.h"

namespace kestrune::protocol::decoding {

// Deeper nesting is refused, as Go's decoder refuses it.
constexpr std::size_t kMaxDepth = 10000;

// A config nested deeper than this (the config object is level 1) drops the
// frame too. Go grows its stacks; here copying, comparing and destroying a
// json recurse once per level, and a 10000-level config overflows the stack
// of an ordinary thread (measured: a copy under ASan). Check settings are
// flat, so no real config comes near this.
constexpr std::size_t kMaxConfigDepth = 256;

enum MessageField { kType, kAssignments, kRequestId };
constexpr std::string_view kMessageKeys[] = {"type", "assignments", "requestId"};
constexpr std::string_view kMessageKeysLower[] = {"type", "assignments", "requestid"};

enum AssignmentField { kAssignmentId, kTargetId, kIntervalSec, kTargetType, kConfig };
constexpr std::string_view kAssignmentKeys[] = {"assignmentId", "targetId", "intervalSec", "targetType", "config"};
constexpr std::string_view kAssignmentKeysLower[] = {"assignmentid", "targetid", "intervalsec", "targettype", "config"};

// JSON number text to a 64-bit float, rounded to nearest as Go's
// strconv.ParseFloat rounds. Too small reads as zero of the same sign; too
// large cannot happen here (prepareFrame took those out).
double parseFloat(std::string_view text) {
    double value = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc{}) {
        return value;
    }
    return text.front() == '-' ? -0.0 : 0.0;
}

// Builds the records from nlohmann's SAX events. Any event that cannot be
// stored returns false, which ends the parse: the frame is dropped.
class Handler {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    ServerToAgentMessage message;

    bool null() {
        switch (expect_) {
        case Expect::TopValue:
            expect_ = Expect::Done;
            return true;
        case Expect::MessageMember:
            return storeMessageNull();
        case Expect::AssignmentElement:
            message.Assignments->emplace_back();
            return true;
        case Expect::AssignmentMember:
            return storeAssignmentNull();
        case Expect::ConfigValue:
            return configValue(Json(nullptr));
        case Expect::Skip:
            return skipScalar();
        default:
            return false;
        }
    }

    bool boolean(bool value) {
        if (expect_ == Expect::ConfigValue) {
            return configValue(Json(value));
        }
        return expect_ == Expect::Skip && skipScalar();
    }

    explicit Handler(std::vector<std::size_t> overflowing) : overflowing_(std::move(overflowing)) {}

    bool number_integer(number_integer_t value) {
        if (nextNumberOverflows()) {
            return expect_ == Expect::Skip && skipScalar();
        }
        return integer(value, true);
    }

    bool number_unsigned(number_unsigned_t value) {
        if (nextNumberOverflows()) {
            return expect_ == Expect::Skip && skipScalar();
        }
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return integer(0, false, static_cast<double>(value));
        }
        return integer(static_cast<std::int64_t>(value), true);
    }

    bool number_float(number_float_t, const string_t& text) {
        if (nextNumberOverflows()) {
            return expect_ == Expect::Skip && skipScalar();
        }
        if (expect_ == Expect::ConfigValue) {
            return configValue(Json(parseFloat(text)));
        }
        return expect_ == Expect::Skip && skipScalar();
    }

    bool string(string_t& value) {
        switch (expect_) {
        case Expect::MessageMember:
            if (field_ == kType) {
                message.Type = std::move(value);
            } else if (field_ == kRequestId) {
                message.RequestID = std::move(value);
            } else {
                return false;
            }
            expect_ = Expect::MessageKey;
            return true;
        case Expect::AssignmentMember: {
            AgentAssignmentConfig& assignment = message.Assignments->back();
            if (field_ == kAssignmentId) {
                assignment.AssignmentID = std::move(value);
            } else if (field_ == kTargetId) {
                assignment.TargetID = std::move(value);
            } else if (field_ == kTargetType) {
                assignment.TargetType = std::move(value);
            } else {
                return false;
            }
            expect_ = Expect::AssignmentKey;
            return true;
        }
        case Expect::ConfigValue:
            return configValue(Json(std::move(value)));
        case Expect::Skip:
            return skipScalar();
        default:
            return false;
        }
    }

    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t) {
        if (++depth_ > kMaxDepth) {
            return false;
        }
        switch (expect_) {
        case Expect::TopValue:
            expect_ = Expect::MessageKey;
            return true;
        case Expect::AssignmentElement:
            message.Assignments->emplace_back();
            expect_ = Expect::AssignmentKey;
            return true;
        case Expect::AssignmentMember:
            if (field_ != kConfig) {
                return false;
            }
            message.Assignments->back().Config = Json::object();
            configStack_.push_back(&message.Assignments->back().Config);
            expect_ = Expect::ConfigKey;
            return true;
        case Expect::ConfigValue:
            if (!configValue(Json::object())) {
                return false;
            }
            if (!enterConfigContainer()) {
                return false;
            }
            expect_ = Expect::ConfigKey;
            return true;
        case Expect::Skip:
            ++skipDepth_;
            return true;
        default:
            return false;
        }
    }

    bool key(string_t& name) {
        switch (expect_) {
        case Expect::MessageKey:
            field_ = selectField(name, kMessageKeys, kMessageKeysLower);
            return selected(Expect::MessageMember, Expect::MessageKey);
        case Expect::AssignmentKey:
            field_ = selectField(name, kAssignmentKeys, kAssignmentKeysLower);
            return selected(Expect::AssignmentMember, Expect::AssignmentKey);
        case Expect::ConfigKey:
            // Assigning over an earlier member of the same name: the last wins.
            configSlot_ = &(*configStack_.back())[name];
            *configSlot_ = nullptr;
            expect_ = Expect::ConfigValue;
            return true;
        case Expect::Skip:
            return true;
        default:
            return false;
        }
    }

    bool end_object() {
        --depth_;
        switch (expect_) {
        case Expect::MessageKey:
            expect_ = Expect::Done;
            return true;
        case Expect::AssignmentKey:
            expect_ = Expect::AssignmentElement;
            return true;
        case Expect::ConfigKey:
            configStack_.pop_back();
            expect_ = configStack_.empty() ? Expect::AssignmentKey : configAfterValue();
            return true;
        case Expect::Skip:
            return leaveSkipped();
        default:
            return false;
        }
    }

    bool start_array(std::size_t) {
        if (++depth_ > kMaxDepth) {
            return false;
        }
        switch (expect_) {
        case Expect::MessageMember:
            if (field_ == kAssignments) {
                message.Assignments.emplace(); // a later list replaces an earlier one
                expect_ = Expect::AssignmentElement;
                return true;
            }
            return false;
        case Expect::ConfigValue:
            if (!configValue(Json::array())) {
                return false;
            }
            if (!enterConfigContainer()) {
                return false;
            }
            expect_ = Expect::ConfigValue;
            return true;
        case Expect::Skip:
            ++skipDepth_;
            return true;
        default:
            return false;
        }
    }

    bool end_array() {
        --depth_;
        switch (expect_) {
        case Expect::AssignmentElement:
            expect_ = Expect::MessageKey;
            return true;
        case Expect::ConfigValue:
            configStack_.pop_back();
            expect_ = configAfterValue();
            return true;
        case Expect::Skip:
            return leaveSkipped();
        default:
            return false;
        }
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool done() const { return expect_ == Expect::Done; }

    // Why the last event, `got` (what the frame held: "a string", "an
    // object"...), was refused. Names only the member, never a value.
    std::string refusal(std::string_view got) const {
        if (depth_ > kMaxDepth) {
            return "nested deeper than " + std::to_string(kMaxDepth) + " levels";
        }
        if (configStack_.size() > kMaxConfigDepth) {
            return "a config nested deeper than " + std::to_string(kMaxConfigDepth) + " levels";
        }
        switch (expect_) {
        case Expect::TopValue:
            return "the message is " + std::string(got) + ", not an object";
        case Expect::MessageMember: // a known member: field_ names it
            return "\"" + std::string(kMessageKeys[field_]) + "\" is " + std::string(got);
        case Expect::AssignmentElement:
            return "an element of \"assignments\" is " + std::string(got);
        case Expect::AssignmentMember:
            return "an assignment's \"" + std::string(kAssignmentKeys[field_]) + "\" is " + std::string(got);
        default:
            return "unexpected " + std::string(got);
        }
    }

private:
    enum class Expect {
        TopValue,
        MessageKey,
        MessageMember,
        AssignmentElement,
        AssignmentKey,
        AssignmentMember,
        ConfigKey,   // inside a config object (or one nested in it)
        ConfigValue, // after a key in a config object, or inside a config array
        Skip,        // inside the value of an unknown member
        Done,
    };

    // After a member name: its field's value comes next, or for an unknown
    // member a value that is skipped whatever its type.
    bool selected(Expect known, Expect next) {
        if (field_ >= 0) {
            expect_ = known;
            return true;
        }
        expect_ = Expect::Skip;
        skipDepth_ = 0;
        skipReturn_ = next;
        return true;
    }

    // Counts number tokens; true for one that stood for a float overflow,
    // which only an unknown member may hold.
    bool nextNumberOverflows() {
        const std::size_t index = numbers_++;
        if (nextOverflow_ < overflowing_.size() && overflowing_[nextOverflow_] == index) {
            ++nextOverflow_;
            return true;
        }
        return false;
    }

    bool enterConfigContainer() {
        configStack_.push_back(configSlot_);
        return configStack_.size() <= kMaxConfigDepth;
    }

    bool skipScalar() {
        if (skipDepth_ == 0) {
            expect_ = skipReturn_;
        }
        return true;
    }

    bool leaveSkipped() {
        if (--skipDepth_ == 0) {
            expect_ = skipReturn_;
        }
        return true;
    }

    bool storeMessageNull() {
        if (field_ == kType) {
            message.Type.clear();
        } else if (field_ == kRequestId) {
            message.RequestID.clear();
        } else if (field_ == kAssignments) {
            message.Assignments.reset();
        }
        expect_ = Expect::MessageKey;
        return true;
    }

    bool storeAssignmentNull() {
        AgentAssignmentConfig& assignment = message.Assignments->back();
        switch (field_) {
        case kAssignmentId:
            assignment.AssignmentID.clear();
            break;
        case kTargetId:
            assignment.TargetID.clear();
            break;
        case kIntervalSec:
            assignment.IntervalSec = 0;
            break;
        case kTargetType:
            assignment.TargetType.clear();
            break;
        default:
            assignment.Config = nullptr;
            break;
        }
        expect_ = Expect::AssignmentKey;
        return true;
    }

    // fits: the value is a 64-bit signed integer; otherwise asFloat holds it.
    bool integer(std::int64_t value, bool fits, double asFloat = 0) {
        switch (expect_) {
        case Expect::AssignmentMember:
            if (field_ != kIntervalSec || !fits) {
                return false;
            }
            message.Assignments->back().IntervalSec = value;
            expect_ = Expect::AssignmentKey;
            return true;
        case Expect::ConfigValue:
            return configValue(Json(fits ? static_cast<double>(value) : asFloat));
        case Expect::Skip:
            return skipScalar();
        default:
            return false;
        }
    }

    // Stores a value in the config container being built: the slot a key
    // chose, or a new element of an array.
    bool configValue(Json value) {
        Json& container = *configStack_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            configSlot_ = &container.back();
        } else {
            *configSlot_ = std::move(value);
            expect_ = Expect::ConfigKey;
        }
        return true;
    }

    Expect configAfterValue() const {
        return configStack_.back()->is_array() ? Expect::ConfigValue : Expect::ConfigKey;
    }

    Expect expect_ = Expect::TopValue;
    int field_ = -1;
    std::size_t depth_ = 0;
    std::size_t skipDepth_ = 0;
    Expect skipReturn_ = Expect::MessageKey;
    std::vector<std::size_t> overflowing_;
    std::size_t nextOverflow_ = 0;
    std::size_t numbers_ = 0;
    std::vector<Json*> configStack_;
    Json* configSlot_ = nullptr;
};

} // namespace kestrune::protocol::decoding
