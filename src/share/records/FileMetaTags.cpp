// FileMeta: the media-tag compaction, stripping of local tags, the server and
// XML forms and the printout.

#include <cstdio>
#include <cstring>

#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"
#include "core/records/RecordIO.h"
#include "core/records/TagIdTable.h"
#include "core/ui/AppUI.h"
#include "core/xml/XMLNode.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/string/i4_text.h"
#include "share/records/FileMeta.h"

namespace {

// Buffer for a tag's value text (a string value holds at most 256 bytes).
constexpr size_t kTextBuffer = 300;

constexpr const char* kLengthName = "length";
constexpr const char* kCodecName = "codec";
constexpr const char* kBitrateName = "bitrate";
// compact looks for this spelling first and for the lower-case one only when it is absent;
// uncompact writes back only the lower-case one.
constexpr const char* kBitrateCapitalName = "Bitrate";

// Seconds of an "h:m:s" text, its fields taken from the right (seconds,
// minutes, hours); missing fields count 0 and further fields are ignored.
int32_t durationSeconds(const char* text) {
    // "1:02:03" fills the fields with 3, 2 and 1, giving 1 * 3600 + 2 * 60 + 3 = 3723; "45" fills
    // only the first and gives 45.
    uint32_t fields[3] = {0, 0, 0};  // seconds, minutes, hours
    const char* end = text + std::strlen(text);
    for (int field = 0; field < 3; ++field) {
        const char* start = end;
        while (start > text && start[-1] != ':') --start;
        fields[field] = static_cast<uint32_t>(i4_atoi(start));
        // No colon is left before this field, so stepping back once more would put end in front of
        // the text.
        if (start == text) break;
        end = start - 1;
    }
    // The sum is made in unsigned arithmetic, so oversized fields wrap round instead of
    // overflowing a signed integer.
    return static_cast<int32_t>(fields[2] * 3600u + fields[1] * 60u + fields[0]);
}

// Whether the tag yields a value text; the text goes into buffer.
bool tagText(const MetaTag* tag, char* buffer, size_t size) {
    return tag != nullptr && tag->valueText(buffer, size) != nullptr;
}

// The pointer comes from the tag itself, so compact and uncompact build the new tag from it before
// they remove the old one.
const char* stringValue(const MetaTag* tag) {
    if (tag == nullptr || tag->getType() != TAG_STRING) return nullptr;
    return static_cast<const MetaTagString*>(tag)->text();
}

// Gives a tag both a name and an id. When makeTag returns null, that null goes on to the caller.
MetaTag* makeNamedTag(uint32_t type, const char* name, uint32_t id, const void* value) {
    MetaTag* tag = MetaTag::makeTag(type, name, value);
    if (tag != nullptr) tag->setId(id);
    return tag;
}

}  // namespace

// Turns the readable length, codec and bitrate tags into their compact forms, then lets the base
// class compact the rest. A readable tag that yields no value is left as it is, along with its
// compact counterpart.
void FileMeta::compact() {
    char text[kTextBuffer];
    if (tagText(findTag(kLengthName), text, sizeof text)) {
        const int32_t seconds = durationSeconds(text);
        // Repeats until none is left, so the value from the readable tag replaces every compact
        // length already held.
        while (removeTag(kCompactLengthName)) {
        }
        addTag(makeNamedTag(TAG_INT, kCompactLengthName, kCompactLengthId, &seconds));
        removeTag(kLengthName);
    }
    if (const char* codec = stringValue(findTag(kCodecName))) {
        while (removeTag(kCompactCodecName)) {
        }
        addTag(makeNamedTag(TAG_STRING, kCompactCodecName, kCompactCodecId, codec));
        removeTag(kCodecName);
    }
    MetaTag* bitrate = findTag(kBitrateCapitalName);
    if (bitrate == nullptr) bitrate = findTag(kBitrateName);
    if (tagText(bitrate, text, sizeof text)) {
        const int32_t value = i4_atoi(text);
        while (removeTag(kCompactBitrateName)) {
        }
        addTag(makeNamedTag(TAG_INT, kCompactBitrateName, kCompactBitrateId, &value));
        removeTag(kBitrateName);
        removeTag(kBitrateCapitalName);
    }
    Meta::compact();
}

// The reverse of compact: each compact tag with a usable value is replaced by its readable form.
void FileMeta::uncompact() {
    char text[kTextBuffer];
    if (tagText(findTag(kCompactLengthName), text, sizeof text) && text[0] != '\0') {
        const int32_t s = i4_atoi(text);
        char length[64];
        // 3723 becomes "01:02:03", which durationSeconds reads back as 3723. Hours are not wrapped
        // into days: 90000 gives "25:00:00".
        std::snprintf(length, sizeof length, "%02d:%02d:%02d", s / 3600, (s / 60) % 60, s % 60);
        addTag(MetaTag::makeTag(TAG_STRING, kLengthName, length));
        removeTag(kCompactLengthName);
    }
    if (const char* codec = stringValue(findTag(kCompactCodecName))) {
        addTag(MetaTag::makeTag(TAG_STRING, kCodecName, codec));
        removeTag(kCompactCodecName);
    }
    if (tagText(findTag(kCompactBitrateName), text, sizeof text) && text[0] != '\0') {
        const int32_t value = i4_atoi(text);
        removeTag(kCompactBitrateName);
        addTag(MetaTag::makeTag(TAG_INT, kBitrateName, &value));
    }
    Meta::uncompact();
}

// Works in two passes: first every tag with a listed name goes, duplicates included, then any
// remaining tag that isPublished rejects or that is a string without text.
void FileMeta::removeTransientTags() {
    const char* transient[] = {
        specialTagName(TAGID_PRIORITY),       "# Sent", "Last Seen Complete",
        specialTagName(TAGID_PART_TRANS),     specialTagName(TAGID_TEMP_FILE_NAME),
        "dd",                                 "ain",
    };
    for (const char* name : transient) {
        while (removeTag(name)) {
        }
    }
    LLIterator it(tags());
    while (it.hasNext()) {
        auto* tag = static_cast<MetaTag*>(it.next());
        bool drop = !MetaTag::isPublished(tag);
        // Only strings are tested for emptiness, so a published number stays even when it is 0.
        if (!drop && tag->getType() == TAG_STRING) {
            const char* text = static_cast<MetaTagString*>(tag)->text();
            drop = text == nullptr || text[0] == '\0';
        }
        if (drop) {
            // The tag is unlinked through the iterator before it is deleted, so the list never
            // holds a pointer to a deleted tag and the walk can go on.
            it.removeCurrent();
            delete tag;
        }
    }
}

// Writes the file hash, six bytes that depend on whether a path is set, then the tags. After a
// failure, the bytes already written are not taken back here.
bool FileMeta::toServer(i4_file* file) {
    try {
        if (file == nullptr) return false;
        if (!recordio::writeAll(file, hash_.data(), Hash128::kSize)) return false;
        // Both branches write six bytes (4 + 2 in the second), so the tags start at the same
        // offset either way.
        if (!getPath().isEmpty()) {
            const unsigned char marks[6] = {0xFB, 0xFB, 0xFB, 0xFB, 0xFB, 0xFB};
            if (!recordio::writeAll(file, marks, sizeof marks)) return false;
        } else if (file->write_32(0) != 4 || file->write_16(0) != 2) {
            return false;
        }
        // This changes the record itself, not a copy: its tags are still compact after the call.
        compact();
        return Meta::toNetwork(file);
    } catch (const i4_err&) {
        return false;
    }
}

bool FileMeta::toXML(XMLNode* node) {
    if (node == nullptr) return false;
    i4SelfCleaningRamFile stream(0, 1024);
    if (!toNetwork(&stream)) return false;
    // Writing left the position at the end; the hex conversion has to start from the first byte.
    stream.seek(0);
    return node->setValueHexFromFile(&stream);
}

bool FileMeta::fromXML(const XMLNode* node) {
    if (node == nullptr) return false;
    i4SelfCleaningRamFile stream(0, 1024);
    if (!node->writeValueHexToFile(&stream)) return false;
    // Rewound for the same reason, before the record is parsed from the decoded bytes.
    stream.seek(0);
    return fromNetwork(&stream);
}

void FileMeta::print(bool withHashes) {
    dump();
    uiPrintLine("Path: %s", getPath().c_str());
    uiPrintLine("Hash: %s", hash_.toHexString().c_str());
    if (!withHashes) return;
    if (holdsPartHashes()) {
        const HashSpan<Hash128> parts = partHashes();
        for (size_t i = 0; i < parts.size(); ++i)
            uiPrintLine("PartHash: %d) %s", static_cast<int>(i), parts[i].toHexString().c_str());
    }
    if (holdsCrumbHashes()) {
        const HashSpan<uint64_t> crumbs = crumbHashes();
        for (size_t i = 0; i < crumbs.size(); ++i) {
            // The 8 digest bytes in the order the digest gave them.
            char hex[17];
            // Takes the lowest byte first: 0x0807060504030201 prints as 0102030405060708. Each
            // terminator is overwritten by the next pair, and the last one lands in hex[16].
            for (int b = 0; b < 8; ++b)
                std::snprintf(hex + 2 * b, 3, "%02x", static_cast<unsigned>((crumbs[i] >> (8 * b)) & 0xFF));
            uiPrintLine("Crumb: %d) %s", static_cast<int>(i), hex);
        }
    }
}
