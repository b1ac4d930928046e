#include "i4min/file/i4_path_relative.h"

#include "i4min/file/i4_file_ops.h"
#include "i4min/string/i4_str.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The components of an absolute path text, with "." dropped and ".." taking
// the previous component away (never above the root).
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at < path.size()) {
        while (at < path.size() && isSeparator(path[at])) ++at;
        size_t end = at;
        while (end < path.size() && !isSeparator(path[end])) ++end;
        const std::string part = path.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end;
    }
    return parts;
}

// The canonical components of a path: resolved on disk when it exists,
// otherwise made absolute from the working directory and resolved as text.
bool canonical(const char* path, std::vector<std::string>& out) {
    i4_str resolved;
    if (i4_full_path(path, resolved)) {
        out = components(resolved.c_str());
        return true;
    }
    std::string text = path;
    if (!isSeparator(text[0])) {
        i4_str cwd;
        if (!i4_get_current_dir(cwd)) return false;
        // The working directory itself is canonical: resolve it too, so that a
        // target below it compares component by component.
        i4_str real;
        text = std::string(i4_full_path(cwd.c_str(), real) ? real.c_str() : cwd.c_str()) + "/" + text;
    }
    out = components(text);
    return true;
}

}  // namespace

bool i4_get_last_path_component(const char* path, i4_str& out) {
    if (!path) return false;
    size_t end = std::strlen(path);
    if (end > 0 && isSeparator(path[end - 1])) --end;
    size_t at = end;
    while (at > 0 && !isSeparator(path[at - 1])) --at;
    if (at == 0) return false;  // no separator
    out = i4_str(std::string(path + at, end - at).c_str());
    return true;
}

bool i4_relative_path(const char* target, const char* base, i4_str& out) {
    if (!target || !*target || !base || !*base) return false;
    std::vector<std::string> to, from;
    if (!canonical(target, to) || !canonical(base, from)) return false;
    size_t common = 0;
    while (common < to.size() && common < from.size() && to[common] == from[common]) ++common;
    std::vector<std::string> parts(from.size() - common, "..");
    parts.insert(parts.end(), to.begin() + static_cast<std::ptrdiff_t>(common), to.end());
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : "/") + part;
    out = i4_str(text.c_str());
    return true;
}

bool i4_path_relative_to_working_dir(const char* target, i4_str& out) {
    return i4_relative_path(target, ".", out);
}
