#pragma once

#include <string>
#include <string_view>

namespace kestrune::testing {

// A path inside the source tree as the host's file API takes it (on Windows
// under Wine, the Unix path behind drive Z:).
std::string sourcePath(std::string_view relative);

// The same path as a Linux program (a peer) takes it.
std::string unixSourcePath(std::string_view relative);

// Converts a Unix path to one this platform's file API opens.
std::string hostPath(std::string_view unixPath);

// A fresh, empty directory under /tmp, given as a Unix path. Removed by the
// caller if it cares; the system cleans /tmp otherwise.
std::string makeTempDir();

// Reads a whole file; empty when it cannot be read.
std::string readFile(std::string_view hostFilePath);

} // namespace kestrune::testing
