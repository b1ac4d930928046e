#pragma once
// Read handles that the core gives protocol handlers for our files.
//
// SimplePluginUpload reads a complete shared file; SimplePluginPartUpload
// reads the partial file of one of our downloads and, once the download has
// completed, the finished file in the incoming directory. PartialReader is
// the partial-file read both handler uploads share (also PartOtherUpload).

#include <cstdint>
#include <string>

#include "share/records/FileMeta.h"
#include "transfer/handlers/HandlerInterfaces.h"

class PartialFile;
class i4_file;

// Reads a download's partial file for an upload: on a completed download it
// opens the finished file and reads that from then on. Messages: "Part done
// but not found\n", "Part File error\n", "Part not there\n".
class PartialReader {
public:
    // A reference to the partial file is held.
    explicit PartialReader(PartialFile* partial);
    ~PartialReader();
    PartialReader(const PartialReader&) = delete;
    PartialReader& operator=(const PartialReader&) = delete;

    bool read(uint8_t* buffer, uint64_t start, uint64_t end);
    PartialFile* partial() const { return partial_; }
    bool switched() const { return file_ != nullptr; }

private:
    PartialFile* partial_;
    i4_file* file_ = nullptr;
};

class SimplePluginUpload : public UploadInterface {
public:
    // file: opened for reading, owned; may be null.
    SimplePluginUpload(const FileMeta& record, i4_file* file);
    ~SimplePluginUpload() override;
    SimplePluginUpload(const SimplePluginUpload&) = delete;
    SimplePluginUpload& operator=(const SimplePluginUpload&) = delete;

    const char* getFileName() override;
    uint64_t getFileSize() override;
    const uint8_t* getFileHash() override;
    bool fillBuffer(uint8_t* buffer, uint64_t start, uint64_t end) override;

protected:
    FileMeta record_;
    i4_file* file_;
};

class SimplePluginPartUpload : public SimplePluginUpload {
public:
    // A reference to the partial file is held.
    explicit SimplePluginPartUpload(PartialFile* partial);
    bool fillBuffer(uint8_t* buffer, uint64_t start, uint64_t end) override;

private:
    PartialReader reader_;
};
