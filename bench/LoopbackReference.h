#pragma once
// The reference of the client-to-client benchmarks: the same bytes sent over
// one loopback socket, received, written to a file (synced) and MD4-hashed
// once. The seconds from accept to the synced file; the target is removed.
// With it the helpers the benchmarks share: a scratch directory, a file's
// size, and a source file of random bytes.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sys/stat.h>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/hash/MD4.h"
#include "core/ids/Hash128.h"

// A fresh directory under $TMPDIR (or /tmp) named after the benchmark;
// empty when none can be made.
inline std::string benchScratchDir(const char* name) {
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base ? base : "/tmp") + "/" + name + ".XXXXXX";
    std::vector<char> buffer(dir.begin(), dir.end());
    buffer.push_back('\0');
    return ::mkdtemp(buffer.data()) ? std::string(buffer.data()) : std::string();
}

inline uint64_t benchFileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// size bytes (a multiple of 64 KiB) of a seeded random stream.
inline void writeRandomSource(const std::string& path, uint64_t size, uint64_t seed) {
    constexpr size_t kChunk = 64 * 1024;
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> block(kChunk / 8);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    for (uint64_t done = 0; done < size; done += kChunk) {
        for (uint64_t& v : block) v = rng();
        std::fwrite(block.data(), 1, kChunk, f);
    }
    std::fclose(f);
}

inline double loopbackReferenceSeconds(const std::string& source, const std::string& target, uint64_t size) {
    constexpr size_t kChunk = 64 * 1024;

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener, 1);
    socklen_t len = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    std::thread sender([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        const int in = ::open(source.c_str(), O_RDONLY);
        std::vector<char> buffer(kChunk);
        for (uint64_t at = 0; at < size; at += kChunk) {
            const ssize_t n = ::pread(in, buffer.data(), kChunk, static_cast<off_t>(at));
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t k = ::send(fd, buffer.data() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                if (k <= 0) break;
                sent += k;
            }
        }
        ::close(in);
        ::close(fd);
    });
    const auto begin = std::chrono::steady_clock::now();
    const int fd = ::accept(listener, nullptr, nullptr);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    MD4Context md4;
    md4Init(md4);
    std::vector<char> buffer(kChunk);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), kChunk, 0);
        if (n <= 0) break;
        if (::write(out, buffer.data(), static_cast<size_t>(n)) != n) break;
        md4Update(md4, buffer.data(), static_cast<size_t>(n));
    }
    Hash128 digest;
    md4Final(md4, digest);
    benchmark::DoNotOptimize(digest);
    ::fsync(out);
    ::close(out);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ::close(fd);
    ::close(listener);
    sender.join();
    std::filesystem::remove(target);
    return seconds;
}
