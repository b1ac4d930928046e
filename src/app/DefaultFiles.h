#pragma once
// The files the client ships with: copied into the settings directory the
// first time the client runs there.
#include <memory>

class i4_file;

// The shipped DHT contact list, opened before any change of privileges.
constexpr const char* kDefaultContactFile = "/usr/share/wendrelclc/contact.dat";
constexpr const char* kContactFileName = "contact.dat";

// The shipped contact list opened for reading; none when it is missing.
std::unique_ptr<i4_file> openDefaultContactFile();

// Copies `source` to the new file `name` in chunks of 65,536 bytes. A `name`
// that exists already (whatever it is) is kept as it stands; a copy that
// fails on either side is removed, so no partial file remains. No source: does
// nothing. The source is closed in every case. Answers whether a copy was
// made.
bool copyDefaultFile(std::unique_ptr<i4_file> source, const char* name);
