#pragma once

// Two further path-text helpers: the last component of a path, and a path
// expressed relative to a directory (by default the working directory).
// Both accept '/' and '\\' as separators.

class i4_str;

// The last component of the path, ignoring one trailing separator: "a/b" and
// "a/b/" both give "b". False (out untouched) for a null path and for a path
// without a separator (after that trailing one is dropped).
bool i4_get_last_path_component(const char* path, i4_str& out);

// The path of `target` as seen from the directory `base`: both are made
// absolute and canonical (an existing path has its links resolved; the rest
// is resolved as text, "." and ".." included), then "../" is written for each
// component of `base` beyond their common leading components, followed by
// the rest of `target`, joined with '/'. The target itself gives "" and a
// directory below `base` a path without "../". Relative inputs are taken from
// the working directory. False (out untouched) for a null or empty path or
// when the working directory cannot be read.
bool i4_relative_path(const char* target, const char* base, i4_str& out);

// i4_relative_path from the working directory.
bool i4_path_relative_to_working_dir(const char* target, i4_str& out);
