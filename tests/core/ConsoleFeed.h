#pragma once
// Console input for a test: the given bytes become what the console reads
// until the feed goes out of scope.
#include "core/console/Console.h"

#include <cstdio>
#include <string>

class ConsoleFeed {
public:
    explicit ConsoleFeed(const std::string& bytes) : file_(std::tmpfile()) {
        if (file_) {
            std::fwrite(bytes.data(), 1, bytes.size(), file_);
            std::rewind(file_);
        }
        setConsoleInput(file_);
    }
    ~ConsoleFeed() {
        setConsoleInput(nullptr);
        if (file_) std::fclose(file_);
    }
    ConsoleFeed(const ConsoleFeed&) = delete;
    ConsoleFeed& operator=(const ConsoleFeed&) = delete;

    bool ok() const { return file_ != nullptr; }

private:
    FILE* file_;
};
