#pragma once
// The keywords a shared file is published under: the words of its name,
// lower-cased, without the extension, words shorter than 3 characters and
// "the". Repeated words stay repeated.
#include <string>
#include <vector>

// The 21 characters that split a name into words.
extern const char* const kKeywordDelimiters;

// The extension: the last three characters when the name has at least 5 and
// its fourth-last is '.'; else empty.
std::string fileExtension(const std::string& name);
// The keywords of a file name, in order (words of up to 255 characters).
std::vector<std::string> fileKeywords(const std::string& name);
