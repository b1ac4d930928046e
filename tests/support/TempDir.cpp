/*
 * Creates a uniquely named directory, resolves names against its stored path and deletes the tree
 * on destruction. Failed lookups give empty or false results, while failed creation throws.
 */
#include "TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp requires the six trailing X's and overwrites them
    // in place, so tmpl then holds the real path.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/wendrel-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overloads keep filesystem errors from throwing out of the destructor. Each
    // directory gets its permissions before increment descends into it, and increment resets ec,
    // so one failed change doesn't end the walk.
    std::error_code ec;
    // Tests may leave read-only files or directories behind; make them writable first.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

void TempDir::write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TempDir::read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool TempDir::exists(const std::string& name) const {
    std::error_code ec;
    return fs::exists(file(name), ec);
}

std::vector<std::string> TempDir::names(const std::string& name) const {
    std::vector<std::string> found;
    std::error_code ec;
    // A failed open skips the loop; a later error ends it, keeping the names found so far.
    for (auto it = fs::directory_iterator(file(name), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        found.push_back(it->path().filename().string());
    return found;
}
