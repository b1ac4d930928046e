/*
 * Turns the payload of one controller frame into the fields its opcode needs. A small reader walks
 * the bytes once, front to back, and each read fails if too few are left, so one failed read makes
 * the whole request malformed. File records and search expressions parse themselves from a memory
 * stream laid over the rest of the payload. A search comes out as a counted reference that the
 * request gives up when it is destroyed.
 */
#include "app/controller/ControllerRequest.h"

#include "app/controller/ControllerProtocol.h"
#include "core/app/UserCommand.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"
#include "share/records/FileMeta.h"
#include "share/search/Search.h"

#include <cstring>
#include <strings.h>

namespace ctl {

namespace {

// Reads fields off the payload; every read checks the bytes left first.
class PayloadReader {
public:
    // Null data counts as zero bytes whatever length says, so the first read of a field fails
    // without touching the pointer.
    PayloadReader(const uint8_t* data, size_t length) : data_(data), left_(data ? length : 0) {}

    bool u8(uint8_t& v)
    {
        if (left_ < 1) return false;
        v = data_[0];
        skip(1);
        return true;
    }
    bool u16(uint16_t& v)
    {
        if (left_ < 2) return false;
        // The low byte comes first: the bytes 0x34 0x12 give 0x1234.
        v = uint16_t(data_[0] | data_[1] << 8);
        skip(2);
        return true;
    }
    bool hash(Hash128& h)
    {
        if (left_ < Hash128::kSize) return false;
        std::memcpy(h.data(), data_, Hash128::kSize);
        skip(Hash128::kSize);
        return true;
    }
    // The stored form of a string: u16 count, then that many bytes present.
    bool string(std::string& text)
    {
        uint16_t n = 0;
        // A count of 5 with 3 bytes left fails here, after the count itself has been consumed, so
        // the reader is of no further use after a false.
        if (!u16(n) || n > left_) return false;
        text.assign(reinterpret_cast<const char*>(data_), n);
        skip(n);
        return true;
    }
    const uint8_t* rest() const { return data_; }
    size_t left() const { return left_; }

private:
    void skip(size_t n)
    {
        data_ += n;
        left_ -= n;
    }

    const uint8_t* data_;
    size_t left_;
};

// A memory stream over the bytes left; it never grows or writes.
bool readRecord(PayloadReader& in, FileMeta& record)
{
    if (in.left() == 0) return false;
    i4_ram_file_class stream(const_cast<uint8_t*>(in.rest()), int64_t(in.left()), 0);
    return record.fromNetwork(&stream);
}

bool readSearch(PayloadReader& in, Search& search)
{
    if (in.left() == 0) return false;
    i4_ram_file_class stream(const_cast<uint8_t*>(in.rest()), int64_t(in.left()), 0);
    // A throw while the expression is parsed becomes false, so that the caller still reaches its
    // release of the search.
    try {
        return search.fromNetwork(&stream);
    } catch (const i4_err&) {
        return false;
    }
}

}  // namespace

ControllerRequest::ControllerRequest() = default;

ControllerRequest::~ControllerRequest()
{
    if (search) search->release();
}

bool readControllerRequest(uint8_t opcode, const uint8_t* payload, size_t length, ControllerRequest& out)
{
    out.opcode = opcode;
    PayloadReader in(payload, length);
    switch (opcode) {
    case ctl_op::kLogin:
        return in.string(out.name) && in.string(out.password);
    case ctl_op::kCommand:
        return in.string(out.line);
    case ctl_op::kSearch: {
        auto* search = new Search();
        // This reference passes to the request on success; on failure it is dropped below and
        // out.search stays null.
        search->addRef();
        if (!readSearch(in, *search)) {
            search->release();
            return false;
        }
        out.search = search;
        return true;
    }
    case ctl_op::kDownloadResult:
    case ctl_op::kPause:
    case ctl_op::kResume:
    case ctl_op::kCancel:
    case ctl_op::kGetAvailability:
        return in.hash(out.hash);
    case ctl_op::kPriority:
    case ctl_op::kSetFilePriority:
        return in.hash(out.hash) && in.u8(out.value);
    case ctl_op::kCount:
        return in.u16(out.count);
    case ctl_op::kDownloadFile: {
        auto record = std::make_unique<FileMeta>();
        if (!readRecord(in, *record)) return false;
        out.record = std::move(record);
        return true;
    }
    default:
        return true;
    }
}

bool isQuitLine(const std::string& line)
{
    UserCommand words(line.c_str());
    // The second test keeps "q" with an argument, such as "q now", an ordinary command.
    return strcasecmp(words.word(), "q") == 0 && words.nextArg() == nullptr;
}

}  // namespace ctl
