/*
 * Reads, writes, copies and compares one peer record. The four form methods handle the 22 fixed
 * bytes themselves and leave the tags to Meta; the helpers raise i4_err on a short id or write,
 * which those methods turn into false. Names are kept as tags, not fields, so they travel with the
 * tag list.
 */
#include "net/peer/UserMeta.h"

#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"
#include "core/records/TagIdTable.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "net/IPv4.h"

namespace {

constexpr const char* kSource = "net/UserMeta";

void readId(i4_file* file, Hash128& id)
{
    if (id.read(file) != Hash128::kSize) I4_RAISE(kSource, "user id short");
}

void writeId(i4_file* file, const Hash128& id)
{
    if (id.write(file) != Hash128::kSize) I4_RAISE(kSource, "user id write");
}

void writeChecked(int64_t written, int64_t expected)
{
    if (written != expected) I4_RAISE(kSource, "write error");
}

// The text of a string tag, or "".
i4_str tagText(const Meta& record, const char* name)
{
    // The type is checked before the cast because a tag under this name may be of another kind.
    MetaTag* tag = record.findTag(name);
    if (tag == nullptr || tag->getType() != TAG_STRING) return i4_str();
    const char* text = static_cast<MetaTagString*>(tag)->text();
    return i4_str(text);
}

}  // namespace

UserMeta::UserMeta() = default;

UserMeta::UserMeta(uint32_t address, uint16_t port) : address_(address), port_(port) {}

UserMeta::UserMeta(const UserMeta& other) : Meta() { copyFrom(&other); }

UserMeta& UserMeta::operator=(const UserMeta& other)
{
    copyFrom(&other);
    return *this;
}

UserMeta::~UserMeta() = default;

bool UserMeta::toNetwork(i4_file* file)
{
    try {
        writeId(file, userId_);
        writeChecked(file->write_32(address_), 4);
        writeChecked(file->write_16(port_), 2);
        return Meta::toNetwork(file);
    } catch (const i4_err&) {
        return false;
    }
}

bool UserMeta::fromNetwork(i4_file* file)
{
    try {
        readId(file, userId_);
        address_ = file->read_32();
        port_ = file->read_16();
    } catch (const i4_err&) {
        return false;
    }
    bool ok = Meta::fromNetwork(file);
    // Runs after a failed tag read too; ok keeps the result of the read itself.
    uncompact();
    return ok;
}

bool UserMeta::toDisk(i4_file* file)
{
    try {
        // Only the written bytes are zeroed; the record in memory keeps its low ID and port.
        const bool low = isLowID(address_);
        writeChecked(file->write_32(low ? 0 : address_), 4);
        writeChecked(file->write_16(low ? 0 : port_), 2);
        writeId(file, userId_);
        return Meta::toDisk(file);
    } catch (const i4_err&) {
        return false;
    }
}

bool UserMeta::fromDisk(i4_file* file)
{
    try {
        // Address and port come before the id here, the reverse of the network form; the order
        // must stay that of toDisk.
        address_ = file->read_32();
        port_ = file->read_16();
        readId(file, userId_);
    } catch (const i4_err&) {
        return false;
    }
    return Meta::fromDisk(file);
}

uint64_t UserMeta::byteSize() { return Meta::byteSize() + kFixedBytes; }

void UserMeta::copyFrom(const UserMeta* other)
{
    if (other == nullptr || other == this) return;
    assign(other);
    address_ = other->address_;
    buddyAddress_ = other->buddyAddress_;
    thirdAddress_ = other->thirdAddress_;
    port_ = other->port_;
    buddyPort_ = other->buddyPort_;
    trailerFlag_ = other->trailerFlag_;
    // After an assignment the two ids may therefore differ: a record with id X assigned from one
    // with a zero id takes the other's address and tags but stays X.
    if (!other->userId_.isNull()) userId_.copy(other->userId_);
}

bool UserMeta::matches(const UserMeta* other) const
{
    if (other == nullptr) return false;
    // Two different ids do not settle the matter: the address test below can still answer true.
    if (!userId_.isNull() && !other->userId_.isNull() && userId_.equals(other->userId_)) return true;
    // Testing this record's address is enough, since the other's must equal it.
    return !isLowID(address_) && address_ == other->address_ && port_ == other->port_;
}

i4_str UserMeta::getName() const { return tagText(*this, specialTagName(TAGID_NAME)); }

void UserMeta::setName(const char* name)
{
    setOrAddTagById(TAGID_NAME, name != nullptr ? name : "");
}

i4_str UserMeta::getDisplayName() const
{
    // The tag's presence decides, not its text: an empty displayName tag gives "" and not the
    // name.
    if (findTag(kDisplayNameTag) != nullptr) return tagText(*this, kDisplayNameTag);
    return getName();
}

void UserMeta::setDisplayName(const char* name)
{
    setOrAddTag(kDisplayNameTag, name != nullptr ? name : "", TAG_STRING);
}

void UserMeta::setIntTag(const char* name, int32_t value)
{
    setOrAddTag(name, &value, TAG_INT);
}

const char* UserMeta::toLocator(i4_str& out) const
{
    if (isLowID(address_)) {
        i4_str hex;
        userId_.toHex(hex);
        out.sprintf("bcp://%s", hex.c_str());
    } else {
        out.sprintf("bcp://%s:%d", ipToString(address_).c_str(), int(port_));
    }
    // The pointer belongs to out and is good only while out lives unchanged.
    return out.c_str();
}
