#pragma once

// The metadata of self-contained application bundles: a Flatpak's AppStream
// file (XML) and a Snap's snap.yaml. Each is read only as far as the report
// needs, by a scan of the text, not by a general XML or YAML parser.

#include <string>
#include <string_view>

namespace kestrune::sysinfo {

struct BundleInfo {
    std::string version;
    std::string publisher;
};

// The newest release's version (AppStream lists releases newest first) and
// the developer's name, from <developer_name> or <developer><name>; either
// may be empty. Character entities are decoded.
BundleInfo parseAppStream(std::string_view xml);

// The top-level "version:" of snap.yaml, without its quotes; Snaps carry no
// publisher in it.
BundleInfo parseSnapYaml(std::string_view yaml);

} // namespace kestrune::sysinfo
