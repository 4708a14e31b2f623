#pragma once

// Whether a Windows test runs under Wine rather than on real Windows. Tests
// use it to step around what Wine does not do, and only that: on real
// Windows the same test runs in full.

#ifdef _WIN32
namespace kestrune::testing {

bool underWine();

} // namespace kestrune::testing
#endif
