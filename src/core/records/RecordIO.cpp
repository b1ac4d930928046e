/*
 * Bounds-checks record reads against what the stream still holds and turns partial writes into a
 * false result. readString checks a stored length through require, which relies on remaining,
 * before it reads any text.
 */
#include "core/records/RecordIO.h"

#include <cstring>

#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"

namespace recordio {

int64_t remaining(i4_file* file) {
    if (file == nullptr) return 0;
    int64_t size = file->size();
    int64_t pos = file->tell();
    return size > pos ? size - pos : 0;
}

void require(i4_file* file, int64_t n) {
    if (n < 0 || remaining(file) < n) I4_RAISE("core/records/record", "record data too short");
}

// out needs room for maxKeep + 1 bytes because of the terminator. With count 300 and maxKeep 256,
// 256 bytes are kept and 44 dropped; outLength is smaller still if the kept bytes contain a NUL.
void readString(i4_file* file, int64_t maxKeep, char* out, int64_t* outLength) {
    uint16_t count = file->read_16();
    if (count == 0xFFFF) I4_RAISE("core/records/record", "read string error");
    require(file, count);
    int64_t keep = count < maxKeep ? count : maxKeep;
    if (keep > 0) file->readAll(out, keep);
    out[keep] = '\0';
    // The rest of a longer text is read and dropped, keeping the stream in
    // step with the next field.
    int64_t skip = count - keep;
    char scratch[256];
    while (skip > 0) {
        int64_t piece = skip < int64_t(sizeof scratch) ? skip : int64_t(sizeof scratch);
        file->readAll(scratch, piece);
        skip -= piece;
    }
    *outLength = static_cast<int64_t>(std::strlen(out));
}

bool writeAll(i4_file* file, const void* bytes, int64_t n) {
    if (n == 0) return true;
    return file != nullptr && file->write(bytes, n) == n;
}

}  // namespace recordio
