// What install takes from its caller: the command line and the settings
// lines of standard input. The first byte picks one; the rest is its input.
// Besides "no crash, no sanitizer report":
//  even: the options, one per line. A known option taken gives its value
//        (everything after its "="), each option at most once; a refusal
//        names an option by its part before any "=" and an argument that
//        is no option by its position only, never a value; the values
//        taken, written again as options, read back the same;
//  odd:  NAME=value lines, the names being the settings install knows.
//        Every value is a line's rest after its first "=", a refusal names
//        a line by its number or its part before the "=", and what was
//        read, written again as lines, reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/settings_input.h"

#include "fuzz_check.h"

namespace {

namespace service = kestrune::service;

// A refusal names one of the words by its part before the "=" (all of a
// word without one), in one of the given forms, and so holds no value.
bool namesAWord(const std::string& message, const std::vector<std::string_view>& words,
                std::initializer_list<std::string_view> forms, bool dropCarriageReturn = false) {
    for (std::string_view word : words) {
        if (dropCarriageReturn && word.ends_with('\r')) {
            word.remove_suffix(1); // as the lines' reader does
        }
        const std::string_view name = word.substr(0, word.find('='));
        for (const std::string_view form : forms) {
            const std::size_t at = form.find('@');
            if (message == std::string(form.substr(0, at)) + std::string(name) + std::string(form.substr(at + 1))) {
                return true;
            }
        }
    }
    return false;
}

void checkOptions(std::string_view text) {
    const std::vector<std::string_view> args = linesOf(text);
    const auto options = service::parseInstallOptions(args);
    if (!options) {
        const std::string& error = options.error();
        const bool byPosition =
            error.starts_with("argument ") && error.ends_with(" is not an option (see kestrune-agent help)");
        require(byPosition ||
                    namesAWord(error, args, {"unknown option @ (see kestrune-agent help)", "option @ given twice"}),
                "a refusal shows more than an option's name");
        require(!error.starts_with("unknown option ") || error.starts_with("unknown option --"),
                "an argument that is no option shown");
        return;
    }
    std::set<std::string_view> seen;
    for (const std::string_view arg : args) {
        if (arg == "--test" || arg == "--settings-from-stdin") {
            continue;
        }
        bool known = false;
        for (const auto& [option, variable] : service::kInstallSettings) {
            if (arg.starts_with(option)) {
                known = true;
                require(seen.insert(option).second, "an option taken twice");
                const auto given = options->given.find(variable);
                const std::string_view value = arg.substr(option.size());
                require(value.empty() ? given == options->given.end()
                                      : given != options->given.end() && given->second == value,
                        "an option's value not taken as given");
            }
        }
        require(known, "an unknown option taken");
    }
    std::vector<std::string> again;
    for (const auto& [option, variable] : service::kInstallSettings) {
        if (const auto given = options->given.find(variable); given != options->given.end()) {
            again.push_back(std::string(option) + given->second);
        }
    }
    const std::vector<std::string_view> againViews(again.begin(), again.end());
    const auto reread = service::parseInstallOptions(againViews);
    require(reread.ok() && reread->given == options->given, "options written again read otherwise");
}

void checkSettingLines(std::string_view text) {
    std::set<std::string> known;
    for (const auto& setting : service::kInstallSettings) {
        known.insert(setting.variable);
    }
    const auto lines = service::parseSettingLines(text, known);
    if (!lines) {
        const std::string& error = lines.error();
        const bool notAnAssignment = error.starts_with("settings line ") && error.ends_with(" is not NAME=value");
        require(notAnAssignment || namesAWord(error, linesOf(text), {"setting @ given twice"}, true) ||
                    (error.starts_with("settings line ") && error.find(": unknown setting ") != std::string::npos &&
                     namesAWord(error.substr(error.find(": unknown setting ") + 18), linesOf(text), {"@"}, true)),
                "a refusal shows more than a setting's name");
        return;
    }
    std::string again;
    for (const auto& [name, value] : *lines) {
        require(known.count(name) == 1, "an unknown setting taken");
        require(!value.empty() && value.find('\n') == std::string::npos, "a value that is no line's rest");
        require(text.find(name + "=" + value) != std::string_view::npos, "a value the text does not hold");
        again += name + "=" + value + "\r\n"; // as a Windows installer writes them
    }
    const auto reread = service::parseSettingLines(again, known);
    require(reread.ok() && *reread == *lines, "settings written again read otherwise");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        checkOptions(rest);
    } else {
        checkSettingLines(rest);
    }
    return 0;
}
