#pragma once
// The bodies (opcode + payload) of the messages the client sends to a remote
// controller, built from plain values so that each layout stands on its own.
// The connection wraps a body in a frame (controllerFrame).
#include <cstdint>
#include <string>
#include <vector>

#include "core/ids/Hash128.h"

class FileMeta;
class MetaList;
class Service;
class TCPPacket;
class UserMeta;

namespace ctl {

// The status block (199), fields in wire order.
struct StatusBlock {
    uint16_t version = 0;
    float maxDownload = 0;
    float maxUpload = 0;
    uint16_t peerPort = 0;
    uint16_t maxConnectionsShort = 0;
    std::string userName;
    std::string tempDir;
    std::string incomingDir;
    uint8_t pmAllow = 0;
    uint8_t saveCorrupted = 0;
    uint8_t verifyCancel = 0;
    uint16_t adminPort = 0;
    uint32_t maxConnections = 0;
    uint32_t buildDate = 0;
    float lineSpeed = 0;
    uint32_t processId = 0;
};

// The disk status (175).
struct DiskStatus {
    float freeTempMiB = 0;
    float freeIncomingMiB = 0;
    uint32_t ownIp = 0;
    uint16_t connections = 0;
    uint16_t uploadQueueLength = 0;
};

// One run of equal crumb weight (174): [start, end) with its weight.
struct AvailabilityRun {
    uint32_t start = 0;
    uint32_t end = 0;
    uint16_t weight = 0;
    bool operator==(const AvailabilityRun&) const = default;
};

// One download of the periodic list (197).
struct DownloadEntry {
    uint32_t id = 0;
    uint8_t status = 0;
    float speed = 0;
    uint32_t transferred = 0;
    uint8_t percent = 0;
    uint8_t sources = 0;
};

// One upload slot of the periodic list (200).
struct UploadEntry {
    uint32_t id = 0;
    float speed = 0;
};

// "Mon D YYYY" as month << 8 | day | (year - 2000) << 16; 0 when the text
// does not parse, the month is unknown, the year is below 2000 or the day is
// 0 or 32 and more.
uint32_t buildDateValue(const char* text);

// The availability fraction as a whole percent: rounded, but 99 while the
// fraction is below 1.
uint8_t availabilityPercent(double fraction);

// The runs of crumb weights over a file of `fileSize` bytes: crumb i starts
// at i x kCrumbSize; the last run ends at the file size. With no crumbs, one run
// of weight 0 over the whole file.
std::vector<AvailabilityRun> availabilityRuns(const std::vector<int32_t>& weights, uint64_t fileSize);

// A value for a u32/u16 field: held at the field's largest value.
uint32_t clampU32(uint64_t value);
uint16_t clampU16(uint64_t value);

std::string encodeStatus(const StatusBlock& status);
std::string encodeSharedDirs(const std::vector<std::string>& directories);
// u32 count and every record's network form.
std::string encodeSharedFiles(MetaList& files);
std::string encodeAvailability(uint32_t id, const std::vector<AvailabilityRun>& runs);
std::string encodeDiskStatus(const DiskStatus& disk);
// 180 or 181: the text, cut to 2047 bytes.
std::string encodeLine(uint8_t opcode, const std::string& text);
std::string encodeDhtResult(Service& entry);
std::string encodeDownload(FileMeta& record, uint8_t priority, const std::string& path, uint32_t id);
std::string encodeDownloadGone(const Hash128& hash);
std::string encodeSlotCount(uint32_t slots);
std::string encodeHashing(const std::string& text);
std::string encodeDownloadStatus(const std::vector<DownloadEntry>& entries);
std::string encodeUploadStatus(const std::vector<UploadEntry>& entries);
std::string encodeUploadSlot(uint32_t id, const std::string& fileName, UserMeta& user, const Hash128& hash);
// A body of its opcode alone.
std::string encodeEmpty(uint8_t opcode);

// The body in a frame of the controller protocol.
TCPPacket* controllerFrame(const std::string& body);

}  // namespace ctl
