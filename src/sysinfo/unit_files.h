#pragma once

// systemd unit files and their drop-ins: "[Section]" headers and
// "Key=Value" lines, "#" and ";" comments, a backslash at the end of a line
// continuing it on the next. Only what the service entries need is kept.

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::sysinfo {

struct UnitSettings {
    std::string description; // [Unit] Description=
    // [Service] ExecStart=, one command line per assignment; an empty
    // assignment clears the commands set before it (a drop-in's way of
    // replacing them).
    std::vector<std::string> execStart;
    std::string user; // [Service] User=
};

// Reads one file on top of `settings`, as systemd reads a unit file and then
// its drop-ins in order: a later assignment replaces an earlier one.
void applyUnitFile(std::string_view text, UnitSettings& settings);

// The program and arguments of the first command, without the prefixes that
// only change how systemd runs it ("-", "@", ":", "+", "!", "!!"). With "@"
// the word after the program is the name it is started under, not an
// argument, and is left out.
std::string commandLineOf(const std::vector<std::string>& execStart);

// The specifiers that name the unit in `text`, for `unitName`
// ("getty@tty1.service"): %n, %N, %p, %P, %i, %I and %%. Others stay as
// written.
std::string expandUnitSpecifiers(std::string_view text, std::string_view unitName);

} // namespace kestrune::sysinfo
