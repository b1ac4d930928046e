#pragma once
// Shared by the key tests: the crypto library's command-line tool, quick
// round counts for the pass-phrase protection, and key material.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <openssl/rand.h>

#include "core/text/Base64.h"
#include "crypt/KeyProtection.h"
#include "i4min/error/i4_error.h"
#include "i4min/string/i4_str.h"

#include <gtest/gtest.h>

namespace crypttest {

// The message of the i4_err the action raises; empty when it raises none.
inline std::string raisedText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const i4_err& error) {
        return error.message();
    }
    return "";
}

// What the action prints to standard output.
inline std::string capture(const std::function<void()>& action)
{
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and error
};

// Runs a shell command line.
inline CommandResult run(const std::string& command)
{
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string toHex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

inline std::string fromBase64(const char* text)
{
    std::vector<uint8_t> bytes;
    base64Decode(text, bytes);
    return std::string(bytes.begin(), bytes.end());
}

inline std::string toBase64(const std::string& bytes)
{
    i4_str text;
    base64Encode(bytes.data(), bytes.size(), text);
    return text.c_str();
}

// A PEM public key made by the command-line tool alone from a modulus in
// hexadecimal and a public exponent.
inline bool writePublicPem(const std::string& dir, const std::string& modulusHex, int exponent,
                           const std::string& pemPath)
{
    const std::string conf = dir + "/pub.conf", der = dir + "/pub.der";
    writeFile(conf, "asn1=SEQUENCE:pubkey\n[pubkey]\nn=INTEGER:0x" + modulusHex +
                        "\ne=INTEGER:" + std::to_string(exponent) + "\n");
    return run("openssl asn1parse -genconf " + conf + " -noout -out " + der).status == 0 &&
           run("openssl rsa -RSAPublicKey_in -inform DER -in " + der + " -pubout -out " + pemPath).status == 0;
}

// A steady fake clock for the round measurement: each reading moves on by
// stepMs. With 250 ms steps the process round count is 4.
inline void useQuickRounds(int64_t stepMs = 250)
{
    auto now = std::make_shared<int64_t>(0);
    keyprotect::setRoundsClock([now, stepMs] { return *now += stepMs; });
}

// A random odd number of exactly `bits` bits, as base64 of its bytes: a
// modulus good enough for the key ring, which keeps public keys only.
inline std::string randomModulusBase64(int bits = 2048)
{
    std::string bytes(size_t(bits / 8), '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size()));
    bytes.front() = char(uint8_t(bytes.front()) | 0x80);
    bytes.back() = char(uint8_t(bytes.back()) | 0x01);
    return toBase64(bytes);
}

}  // namespace crypttest
