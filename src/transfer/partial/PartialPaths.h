#pragma once
// Path checks of the partial files' state: names read from a state file are
// accepted only in the forms the client itself writes.

#include <cstdint>
#include <string>

// "N.part" with N decimal digits (up to 32 bits); N into number.
bool isPartFileName(const std::string& name, uint32_t* number);
// A relative path without ".." components or control bytes ("" is fine).
bool isSafeSubDirectory(const std::string& subDirectory);
// directory + '/' + name, without doubling a trailing separator.
std::string joinPath(const std::string& directory, const std::string& name);
// The directory part of a path ("" for a bare name).
std::string directoryOf(const std::string& path);
// Both paths name one existing directory (links resolved).
bool sameDirectory(const std::string& a, const std::string& b);
// A new data file name "N.part" in the temp directory (N into n): a
// process-wide counter rises past every N whose data or state file, or file
// of bytes kept aside, exists.
std::string makeUniquePartName(const std::string& tempDir, uint32_t& n);
