#pragma once

// Debug lines on for a test's lifetime, then as they were before.

#include "base/log.h"

namespace kestrune::testing {

class DebugLinesForTest {
public:
    DebugLinesForTest() { base::enableDebugLog(true); }
    ~DebugLinesForTest() { base::enableDebugLog(was_); }
    DebugLinesForTest(const DebugLinesForTest&) = delete;
    DebugLinesForTest& operator=(const DebugLinesForTest&) = delete;

private:
    const bool was_ = base::debugLogEnabled();
};

} // namespace kestrune::testing
