#pragma once
// Reading what a remote controller sends: one frame body's payload (the
// opcode already taken off) into a request. Every length and count is
// checked against the bytes present; a payload that does not hold what its
// opcode needs is malformed, and a payload with bytes left over after its
// fields is accepted (the fields are what counts).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/ids/Hash128.h"

class FileMeta;
class Search;

namespace ctl {

struct ControllerRequest {
    ControllerRequest();
    ~ControllerRequest();
    ControllerRequest(const ControllerRequest&) = delete;
    ControllerRequest& operator=(const ControllerRequest&) = delete;

    uint8_t opcode = 0;
    // 100: the login's name and password, byte for byte.
    std::string name;
    std::string password;
    // 102: the command line.
    std::string line;
    // 207-211, 227, 229.
    Hash128 hash;
    // 211: the priority; 229: the value.
    uint8_t value = 0;
    // 216.
    uint16_t count = 0;
    // 226: the file record.
    std::unique_ptr<FileMeta> record;
    // 202: the expression (a reference held by the request).
    Search* search = nullptr;
};

// Reads the payload of a frame whose opcode was `opcode`; false when it is
// malformed. Opcodes without a payload, and those the client ignores, read
// nothing and are never malformed.
bool readControllerRequest(uint8_t opcode, const uint8_t* payload, size_t length, ControllerRequest& out);

// Whether a command line is the quit word alone ("q", any case, blanks
// around it allowed).
bool isQuitLine(const std::string& line);

}  // namespace ctl
