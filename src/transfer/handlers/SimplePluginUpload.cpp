/*
 * Gives handlers read access to a file by byte range, from start up to but not including end.
 * SimplePluginUpload reads a finished file that is already open, while SimplePluginPartUpload
 * passes its reads to a PartialReader. That reader asks the partial file until it reports
 * completion, then opens the finished file and stays with it. A read succeeds only when the whole
 * range was delivered; after a failure the buffer's content must not be used.
 */
#include "transfer/handlers/SimplePluginUpload.h"

#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "transfer/partial/PartialFile.h"

namespace {

// Reads [start, end) of an open file; false on a short read.
bool readAt(i4_file* file, uint8_t* buffer, uint64_t start, uint64_t end) {
    if (file == nullptr || buffer == nullptr || end <= start) return false;
    try {
        if (file->seek(static_cast<int64_t>(start)) != static_cast<int64_t>(start)) return false;
        // A short read counts as failure: for start 100 and end 150, exactly 50 bytes must arrive.
        return file->read(buffer, static_cast<int64_t>(end - start)) == static_cast<int64_t>(end - start);
    } catch (const i4_err&) {
        return false;
    }
}

}  // namespace

// --- PartialReader -----------------------------------------------------------------------

PartialReader::PartialReader(PartialFile* partial) : partial_(partial) {
    // Held until the destructor, because read may need the partial file at any time before
    // completion. A null partial is accepted, and each read then fails.
    if (partial_ != nullptr) partial_->addRef();
}

PartialReader::~PartialReader() {
    delete file_;
    if (partial_ != nullptr) partial_->release();
}

bool PartialReader::read(uint8_t* buffer, uint64_t start, uint64_t end) {
    // Once the finished file is open, the partial file is no longer asked.
    if (file_ != nullptr) return readAt(file_, buffer, start, end);
    if (partial_ == nullptr || buffer == nullptr || end <= start) return false;
    switch (partial_->readForUpload(buffer, start, end)) {
    case PartialFile::ReadOk:
        return true;
    case PartialFile::ReadCompleted: {
        // Read on from where the completion put the finished file.
        const std::string path = partial_->completedPath();
        // If this fails, file_ stays null, so the next read asks the partial file again and can
        // retry the open.
        file_ = path.empty() ? nullptr : i4_open(path.c_str(), I4_READ);
        if (file_ == nullptr) {
            uiPrintLine("Part done but not found\n");
            return false;
        }
        return readAt(file_, buffer, start, end);
    }
    case PartialFile::ReadCancelled:
        uiPrintLine("Part File error\n");
        return false;
    case PartialFile::ReadNothing:
        uiPrintLine("Part not there\n");
        return false;
    default:
        return false;
    }
}

// --- SimplePluginUpload ----------------------------------------------------------------------

SimplePluginUpload::SimplePluginUpload(const FileMeta& record, i4_file* file) : record_(record), file_(file) {}

// The file belongs to the handle. A part handle passes null to this class, which delete ignores.
SimplePluginUpload::~SimplePluginUpload() { delete file_; }

const char* SimplePluginUpload::getFileName() { return record_.getName(); }

uint64_t SimplePluginUpload::getFileSize() { return record_.getSize(); }

const uint8_t* SimplePluginUpload::getFileHash() { return record_.getHash().data(); }

bool SimplePluginUpload::fillBuffer(uint8_t* buffer, uint64_t start, uint64_t end) {
    if (file_ == nullptr) {
        uiPrintLine("File NULL in SimplePluginUpload::fillBuffer");
        return false;
    }
    if (buffer == nullptr) {
        uiPrintLine("Buf NULL in SimplePluginUpload::fillBuffer");
        return false;
    }
    // Must come before the subtraction below: the offsets are unsigned, so start 10 and end 4
    // would wrap to a huge length.
    if (end <= start) return false;
    try {
        file_->seek(static_cast<int64_t>(start));
        const int64_t got = file_->read(buffer, static_cast<int64_t>(end - start));
        if (got != static_cast<int64_t>(end - start)) {
            uiPrintLine("Not all read: %d + (%d/%d) %s\n", static_cast<int>(start), static_cast<int>(got),
                        static_cast<int>(end - start), record_.getName());
            return false;
        }
    } catch (const i4_err&) {
        uiPrintLine("Exception %d + %d %s\n", static_cast<int>(start), static_cast<int>(end - start), record_.getName());
        return false;
    }
    return true;
}

// --- SimplePluginPartUpload ------------------------------------------------------------------------

SimplePluginPartUpload::SimplePluginPartUpload(PartialFile* partial)
    : SimplePluginUpload(partial ? partial->meta() : FileMeta(), nullptr), reader_(partial) {}

// Replaces the base version, which would fail on the null file_ that the constructor passes. Name,
// size and hash still come from the base class's record.
bool SimplePluginPartUpload::fillBuffer(uint8_t* buffer, uint64_t start, uint64_t end) {
    return reader_.read(buffer, start, end);
}
