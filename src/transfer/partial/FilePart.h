#pragma once
// FilePart: one 9,728,000-byte part of a partial file, reading, writing and
// hashing its byte range. A FilePart shares the partial file's single data
// file; a CompFilePart keeps the part in a file of its own, where the part's
// bytes sit at (absolute offset - part start).
//
// At construction the part file's status is read: the part counts as
// unchanged only when its file exists and its modification time equals the
// time the owner expects (from the last state file).

#include <cstdint>
#include <string>

class FileMeta;
class Hash128;
class i4_file;
struct MD4Context;

class FilePart {
public:
    // A part of the shared data file (not owned).
    FilePart(uint64_t start, uint64_t end, i4_file* shared);
    virtual ~FilePart();
    FilePart(const FilePart&) = delete;
    FilePart& operator=(const FilePart&) = delete;

    // The part's own file is opened (a FilePart has none: false with
    // "ERROR: makeTempFile").
    virtual bool openFile();
    // Closes and deletes the part's own file; nothing for a FilePart.
    virtual void deleteFile();
    // "%dmod" for the part's own file; nothing for a FilePart.
    virtual void addTags(FileMeta& meta, uint32_t index);
    // Closes the part's own file; true when one was open.
    virtual bool closeFile();
    // Hands what was written to the system: the path of the part's own file
    // to sync, when it has one open ("" otherwise).
    virtual std::string flush();
    // Flushes and syncs the file the part writes to.
    bool sync();

    // [offset, offset + length) in absolute file offsets, within the part.
    bool read(void* buffer, uint64_t offset, uint64_t length);
    bool write(const void* buffer, uint64_t offset, uint64_t length);
    // MD4 of [start, end) (absolute, inside the part); false outside it.
    bool hash(uint64_t start, uint64_t end, Hash128& out);
    bool hashAll(Hash128& out);
    // Feeds [start, end) (absolute, inside the part) into a running digest.
    bool hashInto(MD4Context& digest, uint64_t start, uint64_t end);

    uint64_t start() const { return start_; }
    uint64_t end() const { return end_; }
    uint64_t length() const { return end_ - start_; }
    // The bytes of the part's range that its file holds, from the start.
    virtual uint64_t storedLength();
    const std::string& path() const { return path_; }
    // The absolute offset of byte 0 of the file the part is in.
    uint64_t fileBase() const { return base_; }
    bool changed() const { return changed_; }
    void setSharedFile(i4_file* file) { file_ = file; }

protected:
    // For CompFilePart: its own file at path, expected time (low 32 bits).
    FilePart(uint64_t start, uint64_t end, std::string path, uint32_t expectedTime, bool bufferFiles);
    bool ensureOpen();

    uint64_t base_ = 0;
    i4_file* file_ = nullptr;
    bool ownsFile_ = false;
    bool buffered_ = false;
    std::string path_;
    uint64_t start_;
    uint64_t end_;
    bool changed_ = true;
};

class CompFilePart : public FilePart {
public:
    CompFilePart(uint64_t start, uint64_t end, std::string path, uint32_t expectedTime, bool bufferFiles);
    ~CompFilePart() override;

    bool openFile() override;
    void deleteFile() override;
    void addTags(FileMeta& meta, uint32_t index) override;
    bool closeFile() override;
    std::string flush() override;
    // The size of the part's file on disk (0 when missing).
    uint64_t fileSize() const;
    bool fileExists() const;
    uint64_t storedLength() override;
};
