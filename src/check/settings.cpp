/*
 * Looks up one key in a JSON settings object and hands the value back only when it has the wanted
 * type. All readers go through the same lookup, so a config that is not an object, a missing key
 * and a value of another type end alike, as nullopt or null, which leaves the default to the
 * caller.
 */
#include "check/settings.h"

#include <cmath>

namespace kestrune::check {
namespace {

const protocol::Json* member(const protocol::Json& config, std::string_view key) {
    if (!config.is_object()) {
        return nullptr;
    }
    const auto found = config.find(key);
    return found == config.end() ? nullptr : &*found;
}

} // namespace

std::optional<std::string> textSetting(const protocol::Json& config, std::string_view key) {
    const auto* value = member(config, key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::optional<std::int64_t> numberSetting(const protocol::Json& config, std::string_view key) {
    const auto* value = member(config, key);
    if (value == nullptr || !value->is_number()) {
        return std::nullopt;
    }
    if (value->is_number_integer()) {
        if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        return value->get<std::int64_t>();
    }
    // -3.9 becomes -3. The range check must precede the cast, which is undefined for a double
    // outside the target range.
    const double number = std::trunc(value->get<double>());
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!std::isfinite(number) || number >= 9223372036854775808.0 || number < -9223372036854775808.0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
}

// The pointer refers into config, so config must outlive its use.
const protocol::Json* listSetting(const protocol::Json& config, std::string_view key) {
    const auto* value = member(config, key);
    return value != nullptr && value->is_array() ? value : nullptr;
}

} // namespace kestrune::check
