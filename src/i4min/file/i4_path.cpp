#include "i4min/file/i4_path.h"

#include "i4min/file/i4_file_ops.h"
#include "i4min/string/i4_str.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Index of the last '/' or '\\', or npos.
size_t lastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

// The key value of a status record, or false for an unknown key.
bool sortValue(const i4_file_status_struct& s, int key, int64_t& value) {
    switch (key) {
    case I4_SORT_MODIFIED: value = s.last_modified; return true;
    case I4_SORT_ACCESSED: value = s.last_accessed; return true;
    case I4_SORT_CHANGED: value = s.last_changed; return true;
    case I4_SORT_SIZE: value = static_cast<int64_t>(s.size); return true;
    default: return false;
    }
}

}  // namespace

bool i4_get_dir_status(const char* path) {
    i4_file_status_struct ignored;
    return i4_get_dir_status(path, ignored);
}

bool i4_get_dir_status(const char* path, i4_file_status_struct& status) {
    status = i4_file_status_struct{};
    if (!path || !*path) return false;
    std::string p(path);
    if (p.size() > 1 && isSeparator(p.back())) p.pop_back();
    return i4_get_status(p.c_str(), status);
}

bool i4_make_path(const char* path) {
    if (!path || !*path) return false;
    std::string p(path);
    // Every prefix that ends before a '/' (and the whole path) must be, or
    // become, a directory. A run of separators ends one prefix only.
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i < p.size() && (p[i] != '/' || p[i - 1] == '/')) continue;
        if (i == p.size() && p[i - 1] == '/') break;  // already handled before the trailing '/'
        std::string prefix = p.substr(0, i);
        struct stat st;
        if (::stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return false;
            continue;
        }
        // Another process may create it meanwhile; what counts is that it is
        // a directory afterwards.
        if (!i4_mkdir(prefix.c_str()) && !(::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
            return false;
    }
    return true;
}

bool i4_split_path(const char* path, i4_str& directory, i4_str& name) {
    if (!path) return false;
    // Straight from the text: a share store splits the path of every file
    // it lists.
    const size_t sep = std::string_view(path).find_last_of("/\\");
    if (sep == std::string_view::npos) {
        directory = "";
        name = path;
    } else {
        directory = i4_str(path, static_cast<int64_t>(sep));
        name = path + sep + 1;
    }
    return true;
}

bool i4_split_path_name_ext(const char* path, i4_str& directory, i4_str& base, i4_str& extension) {
    if (!path) return false;
    std::string p(path);
    size_t sep = lastSeparator(p);
    std::string last = sep == std::string::npos ? p : p.substr(sep + 1);
    directory = sep == std::string::npos ? "" : p.substr(0, sep).c_str();
    size_t dot = last.rfind('.');
    if (dot == std::string::npos) {
        base = last.c_str();
    } else {
        base = last.substr(0, dot).c_str();
        extension = last.substr(dot + 1).c_str();
    }
    return true;
}

bool i4_sanitize_dot_name(char* name) {
    if (!name || !*name) return false;
    if (std::strcmp(name, ".") == 0)
        name[0] = '_';
    else if (std::strcmp(name, "..") == 0)
        name[0] = name[1] = '_';
    return true;
}

bool i4_sanitize_dot_name(i4_str& name) {
    const char* text = name.c_str();
    if (!text || !*text) return false;
    if (std::strcmp(text, ".") == 0)
        name = "_";
    else if (std::strcmp(text, "..") == 0)
        name = "__";
    return true;
}

std::string i4_safe_path_component(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unsafe = byte < 0x20 || byte == 0x7F || c == '/' || c == '\\';
        out.push_back(unsafe ? '_' : c);
    }
    if (out.empty() || out == ".") return "_";
    if (out == "..") return "__";
    if (out.size() <= kMaxSafeNameBytes) return out;

    // Keep an extension of a few bytes, cut the stem.
    constexpr size_t kKeptExtension = 16;
    std::string extension;
    const size_t dot = out.rfind('.');
    if (dot != std::string::npos && dot > 0 && out.size() - dot <= kKeptExtension)
        extension = out.substr(dot);
    size_t cut = kMaxSafeNameBytes - extension.size();
    // Never end inside a UTF-8 sequence: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += extension;
    return out;
}

bool i4_get_directory(const char* path, std::vector<i4_str>& files,
                      std::vector<i4_str>& directories,
                      std::vector<i4_file_status_struct>* status) {
    if (!path || !*path) return false;
    DIR* dir = ::opendir(path);
    if (!dir) return false;
    // The entry's type as the directory tells it; a link (followed) or an
    // unknown type needs a status query, as does a caller who wants status.
    std::vector<std::pair<std::string, unsigned char>> names;
    names.reserve(256);
    while (dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name, entry->d_type);
    ::closedir(dir);

    std::string prefix(path);
    if (prefix.back() != '/') prefix += '/';
    for (const auto& [name, type] : names) {
        if (!status && (type == DT_REG || type == DT_DIR)) {
            if (type == DT_DIR) directories.emplace_back(name.c_str());
            else files.emplace_back(name.c_str());
            continue;
        }
        i4_file_status_struct st;
        bool known = i4_get_status((prefix + name).c_str(), st);
        if (known && st.directory) {
            directories.emplace_back(name.c_str());
            continue;
        }
        files.emplace_back(name.c_str());
        if (status) status->push_back(known ? st : i4_file_status_struct{});
    }
    return true;
}

void i4_sort_directory(std::vector<i4_str>& files, std::vector<i4_file_status_struct>& status,
                       int key) {
    int64_t unused;
    if (files.size() < 2 || files.size() != status.size() || !sortValue(status[0], key, unused))
        return;
    std::vector<size_t> order(files.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        int64_t vx = 0, vy = 0;
        sortValue(status[x], key, vx);
        sortValue(status[y], key, vy);
        return vx < vy;
    });
    std::vector<i4_str> sortedFiles;
    std::vector<i4_file_status_struct> sortedStatus;
    sortedFiles.reserve(files.size());
    sortedStatus.reserve(status.size());
    for (size_t i : order) {
        sortedFiles.push_back(files[i]);
        sortedStatus.push_back(status[i]);
    }
    files.swap(sortedFiles);
    status.swap(sortedStatus);
}
