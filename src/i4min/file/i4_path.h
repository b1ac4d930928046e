#pragma once

// Path text and directories: splitting a path into directory, name and
// extension, creating a whole directory path, and listing a directory.
//
// The text functions accept both '/' and '\\' as separators. Functions that
// touch the file system use the path as given.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class i4_str;
struct i4_file_status_struct;

// Whether the path exists (after dropping one trailing '/' or '\\', unless the
// path is only that character); the second form also fills `status`
// (i4_get_status). An empty or null path is false.
bool i4_get_dir_status(const char* path);
bool i4_get_dir_status(const char* path, i4_file_status_struct& status);

// Creates every missing directory along the path, parents first. Components
// are separated by '/' (two in a row count as one). False for an empty path,
// when a component exists and is not a directory, or when one cannot be made.
bool i4_make_path(const char* path);

// At the last separator: `directory` = the text before it, `name` = the text
// after it; without a separator `directory` = "" and `name` = the whole path.
// False (outputs untouched) for a null path.
bool i4_split_path(const char* path, i4_str& directory, i4_str& name);

// As i4_split_path, and the last component is split at its last '.': `base` =
// the text before it, `extension` = the text after it. When the last component
// has no '.', `base` is the whole component and `extension` is left unchanged.
// False (outputs untouched) for a null path.
bool i4_split_path_name_ext(const char* path, i4_str& directory, i4_str& base, i4_str& extension);

// Makes a received file name harmless in place: "." becomes "_" and ".."
// becomes "__"; everything else is left as it is. False for a null or empty
// name, true otherwise.
bool i4_sanitize_dot_name(char* name);
bool i4_sanitize_dot_name(i4_str& name);

// The one guard for a name from outside (a peer, a link, a state file) that
// becomes a single path component: '/', '\\' and NUL become '_', every other
// control byte (below 0x20, and 0x7F) becomes '_', an empty name becomes "_",
// "." becomes "_" and ".." becomes "__", and the result is cut (at a UTF-8
// character boundary, keeping a short extension) to kMaxSafeNameBytes, so
// that the longest forms built from it ("name.999", "99_name") still fit a
// 255-byte file name. The name shown to the user keeps the original text.
constexpr size_t kMaxFileNameBytes = 255;
constexpr size_t kMaxSafeNameBytes = kMaxFileNameBytes - 4;  // room for ".999"
std::string i4_safe_path_component(std::string_view name);

// Lists a directory: the names of its subdirectories (".", ".." included)
// into `directories`, every other entry into `files` and, when `status` is
// given, one status record per file name in the same order (all zero for an
// entry whose status cannot be read). Names are appended in the order the
// platform returns them. Entries are classified by their status (a symbolic
// link counts as what it points to). The working directory is never changed.
// False, with the lists untouched, when the directory cannot be opened.
bool i4_get_directory(const char* path, std::vector<i4_str>& files,
                      std::vector<i4_str>& directories,
                      std::vector<i4_file_status_struct>* status = nullptr);

// Sort keys of i4_sort_directory.
enum i4_dir_sort_key {
    I4_SORT_MODIFIED = 0,
    I4_SORT_ACCESSED = 1,
    I4_SORT_CHANGED = 2,
    I4_SORT_SIZE = 3,
};

// Sorts the file names of a listing together with their status records,
// ascending by the key (an i4_dir_sort_key). Ties come in no set order. Left
// alone with fewer than two files, an unknown key, or when the two lists
// differ in length.
void i4_sort_directory(std::vector<i4_str>& files, std::vector<i4_file_status_struct>& status,
                       int key);
