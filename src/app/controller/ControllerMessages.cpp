/*
 * Turns plain values and records into message bodies, and a body into a packet. Each encoder
 * starts a BodyWriter with its opcode, appends the fields in wire order and takes the finished
 * bytes; controllerFrame then copies those into a frame. Nothing in a body names its fields, so
 * the order and width of the writes are the format itself. The clamp, date, percent and run
 * helpers shape values to fit these fields beforehand.
 */
#include "app/controller/ControllerMessages.h"

#include "app/controller/ControllerProtocol.h"
#include "core/hash/FileHash.h"
#include "core/records/MetaList.h"
#include "core/records/Service.h"
#include "i4min/file/i4_ram_file.h"
#include "net/frame/FrameFormat.h"
#include "net/frame/TCPPacket.h"
#include "net/peer/UserMeta.h"
#include "share/records/FileMeta.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace ctl {

namespace {

// Little-endian fields appended to a body.
class BodyWriter {
public:
    // The opcode goes in on construction, so it is the first byte of every body.
    explicit BodyWriter(uint8_t opcode) { u8(opcode); }

    void u8(uint8_t v) { bytes_.push_back(char(v)); }
    void u16(uint16_t v)
    {
        // Low byte first: 0x1234 goes out as 34 12. u32 builds on this and sends its low half
        // first, whatever the byte order of the machine.
        u8(uint8_t(v));
        u8(uint8_t(v >> 8));
    }
    void u32(uint32_t v)
    {
        u16(uint16_t(v));
        u16(uint16_t(v >> 16));
    }
    void f32(float v)
    {
        uint32_t bits = 0;
        // Copies the bit pattern instead of converting the number: 1.0 becomes 0x3F800000 and goes
        // out as 00 00 80 3F.
        std::memcpy(&bits, &v, sizeof bits);
        u32(bits);
    }
    void hash(const Hash128& h) { bytes_.append(reinterpret_cast<const char*>(h.data()), Hash128::kSize); }
    // The stored form of a string; text past the longest storable string is
    // cut.
    void string(const std::string& text)
    {
        // The count is taken after the cut, so it matches the bytes that follow. The cut is by
        // bytes and takes no notice of character boundaries.
        const size_t n = std::min<size_t>(text.size(), size_t(kMaxString));
        u16(uint16_t(n));
        bytes_.append(text.data(), n);
    }
    // Whatever a record's writer puts into a memory file.
    template <typename Write>
    void record(Write write)
    {
        i4SelfCleaningRamFile file(256, 4096);
        write(&file);
        // The bytes are copied out before the memory file goes out of scope. When memoryAt gives
        // null, the record adds nothing to the body.
        if (uint8_t* data = file.memoryAt(0)) bytes_.append(reinterpret_cast<const char*>(data), size_t(file.size()));
    }

    // A u16 count and that many items (a longer list is cut at 65535).
    template <typename Item, typename Write>
    void list(const std::vector<Item>& items, Write write)
    {
        // One n serves both the count and the loop, so a reader never expects more items than were
        // written.
        const uint16_t n = clampU16(items.size());
        u16(n);
        for (uint16_t i = 0; i < n; ++i) write(items[i]);
    }

    // Moves the bytes out, so the writer is finished after this call.
    std::string take() { return std::move(bytes_); }

private:
    std::string bytes_;
};

}  // namespace

uint32_t clampU32(uint64_t value)
{
    // Holds the value instead of letting the cast wrap: 5000000000 becomes 4294967295, where a
    // bare cast would give 705032704.
    return uint32_t(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

uint16_t clampU16(uint64_t value)
{
    return uint16_t(std::min<uint64_t>(value, std::numeric_limits<uint16_t>::max()));
}

uint32_t buildDateValue(const char* text)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!text) return 0;
    char month[16] = {};
    unsigned day = 0;
    unsigned year = 0;
    // All three parts must be read, and the width of 15 leaves room in month for the closing zero.
    if (std::sscanf(text, "%15s %u %u", month, &day, &year) != 3) return 0;
    if (year < 2000 || day == 0 || day >= 32) return 0;
    for (uint32_t m = 0; m < 12; ++m) {
        // Only the first three letters count, so "June" matches too. "Jun 27 2005" gives 6 << 8 |
        // 27 | 5 << 16 = 1536 + 27 + 327680 = 329243.
        if (std::strncmp(month, kMonths[m], 3) == 0) return (m + 1) << 8 | day | (year - 2000) << 16;
    }
    return 0;
}

uint8_t availabilityPercent(double fraction)
{
    // Written as a negated test because every comparison with NaN is false; it must stop here,
    // before the cast to an integer.
    if (!(fraction > 0)) return 0;  // NaN too
    const double rounded = std::round(fraction * 100.0);
    // 0.996 rounds to 100 but answers 99, so 100 is seen only for a fraction of 1 or more.
    if (rounded >= 100.0) return fraction < 1.0 ? 99 : 100;
    return uint8_t(rounded);
}

std::vector<AvailabilityRun> availabilityRuns(const std::vector<int32_t>& weights, uint64_t fileSize)
{
    std::vector<AvailabilityRun> runs;
    const uint32_t end = clampU32(fileSize);
    if (weights.empty()) {
        runs.push_back({0, end, 0});
        return runs;
    }
    // The open run gets its end only when the next weight differs or the list is finished. Weights
    // 2, 2, 5 give [0, 2 x kCrumbSize) with weight 2, then [2 x kCrumbSize, file size) with weight
    // 5.
    AvailabilityRun run{0, 0, uint16_t(weights[0])};
    for (size_t i = 1; i < weights.size(); ++i) {
        // Weights are compared in the 16-bit form that is sent, so neighbours that look equal to
        // the reader share a run.
        const uint16_t weight = uint16_t(weights[i]);
        if (weight == run.weight) continue;
        // The product is made in 64 bits and then held at the field's limit, so a boundary past 4
        // GiB does not wrap back to a small offset.
        const uint32_t boundary = clampU32(uint64_t(i) * kCrumbSize);
        run.end = boundary;
        runs.push_back(run);
        run = {boundary, 0, weight};
    }
    run.end = end;
    runs.push_back(run);
    return runs;
}

std::string encodeStatus(const StatusBlock& s)
{
    BodyWriter w(ctl_op::kStatus);
    w.u16(s.version);
    w.f32(s.maxDownload);
    w.f32(s.maxUpload);
    w.u16(s.peerPort);
    w.u16(s.maxConnectionsShort);
    w.string(s.userName);
    w.string(s.tempDir);
    w.string(s.incomingDir);
    // Three fixed zero bytes are part of the layout; without them pmAllow and all later fields
    // would move.
    w.u8(0);
    w.u8(0);
    w.u8(0);
    w.u8(s.pmAllow);
    w.u8(s.saveCorrupted);
    w.u8(s.verifyCancel);
    w.u16(s.adminPort);
    w.u32(s.maxConnections);
    w.u32(s.buildDate);
    w.f32(s.lineSpeed);
    w.u32(s.processId);
    return w.take();
}

std::string encodeSharedDirs(const std::vector<std::string>& directories)
{
    BodyWriter w(ctl_op::kSharedDirs);
    w.list(directories, [&](const std::string& d) { w.string(d); });
    return w.take();
}

std::string encodeSharedFiles(MetaList& files)
{
    BodyWriter w(ctl_op::kSharedFiles);
    w.record([&](i4_file* f) { files.toNetwork(f); });
    return w.take();
}

std::string encodeAvailability(uint32_t id, const std::vector<AvailabilityRun>& runs)
{
    BodyWriter w(ctl_op::kAvailability);
    w.u32(id);
    // Each run takes 4 + 4 + 2 = 10 bytes.
    w.list(runs, [&](const AvailabilityRun& r) {
        w.u32(r.start);
        w.u32(r.end);
        w.u16(r.weight);
    });
    return w.take();
}

std::string encodeDiskStatus(const DiskStatus& d)
{
    BodyWriter w(ctl_op::kDiskStatus);
    w.f32(d.freeTempMiB);
    w.f32(d.freeIncomingMiB);
    // This zero is a field of the layout and keeps ownIp at its offset.
    w.u32(0);
    w.u32(d.ownIp);
    w.u16(d.connections);
    w.u16(d.uploadQueueLength);
    return w.take();
}

std::string encodeLine(uint8_t opcode, const std::string& text)
{
    BodyWriter w(opcode);
    // The limit for lines is applied here, well below the one that string applies to any text.
    w.string(text.substr(0, size_t(kMaxLineLength)));
    return w.take();
}

std::string encodeDhtResult(Service& entry)
{
    BodyWriter w(ctl_op::kDhtResult);
    w.record([&](i4_file* f) { entry.toWire(f); });
    return w.take();
}

std::string encodeDownload(FileMeta& record, uint8_t priority, const std::string& path, uint32_t id)
{
    BodyWriter w(ctl_op::kDownload);
    w.record([&](i4_file* f) { record.toNetwork(f); });
    w.u8(priority);
    w.string(path);
    w.u32(id);
    return w.take();
}

std::string encodeDownloadGone(const Hash128& hash)
{
    BodyWriter w(ctl_op::kDownloadGone);
    w.hash(hash);
    return w.take();
}

std::string encodeSlotCount(uint32_t slots)
{
    BodyWriter w(ctl_op::kSlotCount);
    w.u32(slots);
    return w.take();
}

std::string encodeHashing(const std::string& text)
{
    BodyWriter w(ctl_op::kHashing);
    w.string(text);
    return w.take();
}

std::string encodeDownloadStatus(const std::vector<DownloadEntry>& entries)
{
    BodyWriter w(ctl_op::kDownloadStatus);
    // 4 + 1 + 4 + 4 + 1 + 1 = 15 bytes, which must stay equal to kDownloadEntrySize.
    w.list(entries, [&](const DownloadEntry& e) {
        w.u32(e.id);
        w.u8(e.status);
        w.f32(e.speed);
        w.u32(e.transferred);
        w.u8(e.percent);
        w.u8(e.sources);
    });
    return w.take();
}

std::string encodeUploadStatus(const std::vector<UploadEntry>& entries)
{
    BodyWriter w(ctl_op::kUploadStatus);
    // 4 + 4 = 8 bytes, which must stay equal to kUploadEntrySize.
    w.list(entries, [&](const UploadEntry& e) {
        w.u32(e.id);
        w.f32(e.speed);
    });
    return w.take();
}

std::string encodeUploadSlot(uint32_t id, const std::string& fileName, UserMeta& user, const Hash128& hash)
{
    BodyWriter w(ctl_op::kUploadSlot);
    w.u32(id);
    w.string(fileName);
    w.record([&](i4_file* f) { user.toNetwork(f); });
    w.hash(hash);
    return w.take();
}

std::string encodeEmpty(uint8_t opcode)
{
    return BodyWriter(opcode).take();
}

TCPPacket* controllerFrame(const std::string& body)
{
    // The packet is created with the exact body size, filled and only then finalized. It is
    // returned as a raw pointer from new, and nothing here keeps or deletes it.
    auto* packet = new TCPPacket(uint32_t(body.size()), frame::kPeerProtocol);
    packet->stream().write(body.data(), int64_t(body.size()));
    packet->finalize();
    return packet;
}

}  // namespace ctl
