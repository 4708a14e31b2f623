#pragma once

// Counts the processes this test process starts from now on: the process
// joins a job of its own, and the job counts every process that ever ran in
// it (children join their parent's job). The process stays in the job when
// the counter goes; a job without limits changes nothing else.

#include <memory>

#include <windows.h>

#include <gtest/gtest.h>

namespace kestrune::sysinfo {

class ChildProcessCounter {
public:
    ChildProcessCounter() : job_(CreateJobObjectW(nullptr, nullptr)) {
        EXPECT_NE(job_.get(), nullptr) << "CreateJobObject: error " << GetLastError();
        joined_ = job_ && AssignProcessToJobObject(job_.get(), GetCurrentProcess()) != FALSE;
        EXPECT_TRUE(joined_) << "AssignProcessToJobObject: error " << GetLastError();
        start_ = total();
    }

    bool counting() const { return joined_; }
    unsigned long started() const { return total() - start_; }

private:
    struct Closer {
        using pointer = HANDLE;
        void operator()(HANDLE handle) const { CloseHandle(handle); }
    };

    unsigned long total() const {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
        if (!joined_ ||
            !QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) {
            ADD_FAILURE() << "job accounting unavailable";
            return 0;
        }
        return info.TotalProcesses;
    }

    std::unique_ptr<void, Closer> job_;
    bool joined_ = false;
    unsigned long start_ = 0;
};

} // namespace kestrune::sysinfo
