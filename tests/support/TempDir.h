#pragma once
// A scratch directory for one test, removed with everything in it when the
// object goes out of scope.
#include <string>
#include <vector>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;
    // Writes bytes to path()/name, replacing any earlier content.
    void write(const std::string& name, const std::string& bytes) const;
    // Whole content of path()/name; empty when it cannot be read.
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;
    // The names in the directory path()/name, in no order; empty when it
    // cannot be read.
    std::vector<std::string> names(const std::string& name) const;

private:
    std::string path_;
};
