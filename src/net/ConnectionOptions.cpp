/*
 * Holds the user's own record and limits, and moves them between memory and the settings element.
 * Both limit setters apply the same cap, so the download limit stays within its multiple of a low
 * upload limit whichever is set last. Loading either keeps the stored identity, with its old
 * address and port cleared, or makes a new one, and then passes the limits through those setters.
 */
#include "net/ConnectionOptions.h"

#include <cmath>

#include "core/records/MetaTag.h"
#include "core/records/TagIdTable.h"
#include "core/xml/XMLNode.h"
#include "i4min/time/i4_time.h"

namespace {

constexpr int kRandomNameLetters = 5;

// Non-finite and negative limits mean no limit.
double sane(double limit) { return std::isfinite(limit) && limit > 0.0 ? limit : 0.0; }

void setRevision(UserMeta& you) { you.setIntTag(UserMeta::kRevisionTag, 1); }

}  // namespace

ConnectionOptions::ConnectionOptions() = default;

double ConnectionOptions::downloadMultiple(double up)
{
    if (up < 5.0) return 3.0;
    if (up < 10.0) return 4.0;
    if (up < kUncappedUpload) return 5.0;
    return 0.0;
}

void ConnectionOptions::setMaxUp(double up)
{
    up = sane(up);
    // This comes before the cap, so an oversized limit turns into 0 and leaves the download limit
    // alone.
    if (up > kLargestLimit) up = 0.0;
    if (up != 0.0 && up < kUncappedUpload) {
        // An upload limit of 4 caps downloads at 3 x 4 = 12, one of 8 at 4 x 8 = 32.
        const double cap = downloadMultiple(up) * up;
        if (maxDown_ == 0.0 || maxDown_ > cap) maxDown_ = cap;
    }
    maxUp_ = up;
}

void ConnectionOptions::setMaxDown(double down)
{
    down = sane(down);
    const double up = maxUp_;
    if (up != 0.0 && up < kUncappedUpload) {
        const double cap = downloadMultiple(up) * up;
        if (down == 0.0 || down > cap) down = cap;
    }
    maxDown_ = down;
}

void ConnectionOptions::ensureName()
{
    you_.userId().randomize();
    if (you_.getName().length() > 0) return;
    char name[kRandomNameLetters + 1];
    for (int i = 0; i < kRandomNameLetters; i++) name[i] = static_cast<char>('a' + i4_random(25));
    name[kRandomNameLetters] = '\0';
    you_.setName(name);
}

void ConnectionOptions::tellListener(uint32_t ip)
{
    if (listener_ != nullptr) listener_->setOwnIp(ip);
}

void ConnectionOptions::setOwnIp(uint32_t ip)
{
    // A 0 cannot erase a known address here, which is why load clears the address on the record
    // directly.
    if (ip == 0 && you_.address() != 0) return;
    tellListener(ip);
    you_.setAddress(ip);
}

void ConnectionOptions::load(const XMLNode* options)
{
    if (options == nullptr) return;
    // A record that does not decode is read into a scratch copy, so the
    // constructed record stays whole.
    UserMeta stored;
    if (options->findChild(kYouKey) != nullptr && options->getChildHexToFile(kYouKey, &stored))
        you_.copyFrom(&stored);

    // Both parts are needed: a record with a name but a null id counts as new, and ensureName then
    // keeps its name.
    const bool known = you_.findTagById(TAGID_NAME) != nullptr && !you_.userId().isNull();
    if (known) {
        you_.setAddress(0);
        tellListener(0);
        you_.removeTag(specialTagName(TAGID_PORT));
        you_.removeTag("Port");
    }
    setRevision(you_);
    identityIsNew_ = !known;
    if (!known) ensureName();

    int32_t maxCon = -1;
    // The -1 set above survives a missing key, so the current value stays; a stored 0 is accepted.
    if (options->getChildInt(kMaxConKey, maxCon) && maxCon >= 0) maxCon_ = maxCon;
    float value = 0.0f;
    if (!options->getChildFloat(kMaxDownKey, value)) value = 0.0f;
    // On a first load the upload limit is still 0, so a stored 50 passes uncapped; setMaxUp(8)
    // below then lowers it to 32.
    setMaxDown(value);
    value = 0.0f;
    if (!options->getChildFloat(kMaxUpKey, value)) value = 0.0f;
    setMaxUp(value);
    value = 0.0f;
    if (!options->getChildFloat(kLineDownKey, value)) value = 0.0f;
    lineDown_ = value;
}

void ConnectionOptions::saveRecord(XMLNode* options)
{
    if (options == nullptr) return;
    // The tag is taken out only for the writing and put back afterwards, so the record in memory
    // keeps it.
    you_.removeTag(UserMeta::kRevisionTag);
    options->setChildHexFromFile(kYouKey, &you_);
    setRevision(you_);
}

void ConnectionOptions::save(XMLNode* options)
{
    if (options == nullptr) return;
    saveRecord(options);
    options->setChildInt(kMaxConKey, maxCon_);
    options->setChildFloat(kMaxDownKey, static_cast<float>(maxDown_));
    options->setChildFloat(kMaxUpKey, static_cast<float>(maxUp_));
    options->setChildFloat(kLineDownKey, static_cast<float>(lineDown_));
}

ConnectionOptions& theConnectionOptions()
{
    static ConnectionOptions options;
    return options;
}
