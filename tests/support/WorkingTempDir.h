#pragma once
// A scratch directory that is the process's working directory while the
// object lives (for code that keeps its files in the working directory);
// the earlier working directory comes back when it goes.
#include "TempDir.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

class WorkingTempDir : public TempDir {
public:
    WorkingTempDir()
    {
        if (::getcwd(previous_, sizeof previous_) == nullptr || ::chdir(path().c_str()) != 0) fail("enter");
    }
    ~WorkingTempDir()
    {
        if (::chdir(previous_) != 0) fail("leave");
    }

private:
    [[noreturn]] void fail(const char* what)
    {
        std::fprintf(stderr, "cannot %s the working directory %s\n", what, path().c_str());
        std::abort();
    }

    char previous_[4096];
};
