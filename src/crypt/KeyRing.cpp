/*
 * Keeps a list of named public keys, reads and writes it as text lines, and finds the key that
 * signed a record. Entries from a file pass through addLine() to add(), so they meet the same
 * checks as keys added directly. The list owns its entries, and an entry owns its key. Changing
 * operations work under the lock and call changed() after their own hold on it has ended, so the
 * UI callback does not run inside that hold.
 */
#include "crypt/KeyRing.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "core/options/AppOptions.h"
#include "core/records/Meta.h"
#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"
#include "crypt/CryptUI.h"
#include "crypt/RSAKey.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/file/i4_safe_file.h"

namespace {

constexpr int64_t kReadChunk = 65536;
constexpr int32_t kRingKeyBits = 2048;

KeyRing processRing;

// Empties the process's ring while the crypto library is still whole: its
// own clean-up at exit may run before the ring's destructor.
void clearProcessRing()
{
    processRing.clear(false);
}

void clearAtLibraryCleanup()
{
    // add() comes here for each key of the process's ring; the flag keeps the handler from being
    // registered more than once.
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_atexit(clearProcessRing); });
}

// Line breaks in a name would split its line in the file.
i4_str cleanName(const char* name)
{
    i4_str clean(name);
    clean.replaceChar('\n', ' ');
    clean.replaceChar('\r', ' ');
    return clean;
}

}  // namespace

KeyRing& theKeyRing()
{
    return processRing;
}

// --- KeyStruct

KeyStruct::KeyStruct(const char* name, RSAKey* key) : name_(name), key_(key)
{
    // When this throws, the destructor does not run, so a constructor that fails never deletes the
    // caller's key.
    if (!key_) throw i4_err("no key in KeyStruct");
}

KeyStruct::~KeyStruct()
{
    delete key_;
}

i4_str KeyStruct::keyText() const
{
    i4_str text;
    // Rebuilt from the key on each call, so comparisons in the ring use the key itself and not the
    // text it was added with.
    key_->getModulusText(text, true);
    return text;
}

// --- KeyRing

KeyRing::KeyRing() = default;

KeyRing::~KeyRing()
{
    clear(false);
}

void KeyRing::changed(bool notify) const
{
    if (!notify) return;
    if (CryptUI* ui = currentCryptUI()) ui->keyRingChanged();
}

bool KeyRing::add(const char* keyText, const char* name, bool notify)
{
    // 256 bytes make 86 base64 groups of up to three bytes, and 86 times 4 is 344 characters.
    if (!keyText || int64_t(std::strlen(keyText)) != kKeyTextLength) return false;
    try {
        std::lock_guard<i4_recursive_lock> hold(lock_);
        auto* key = new RSAKey(kRingKeyBits);
        KeyStruct* entry = nullptr;
        try {
            key->setPublicKey(keyText, true);
            i4_str canonical;
            key->getModulusText(canonical, true);
            // The last group holds a single byte and leaves 4 bits of its second character unused,
            // so different texts could stand for the same bytes. Accepting only the text the key
            // itself produces lets equal texts mean equal keys.
            if (canonical != keyText) {
                delete key;
                return false;
            }
            // The entry takes over the key only if this succeeds; as the last step of the inner
            // block, it leaves the handler below a key that is still add()'s to delete.
            entry = new KeyStruct(cleanName(name).c_str(), key);
        } catch (...) {
            delete key;
            throw;
        }
        // Old entries go only after the new one is complete, so a refused key leaves the ring as
        // it was. Adding a known key again therefore moves it to the end under its new name.
        LLIterator it(entries_);
        while (auto* old = static_cast<KeyStruct*>(it.next())) {
            if (old->keyText() == keyText) {
                // Unlinked before the delete, so the list never holds a pointer to a freed entry.
                it.removeCurrent();
                delete old;
            }
        }
        entries_.append(entry);
        if (this == &processRing) clearAtLibraryCleanup();
    } catch (...) {
        return false;
    }
    changed(notify);
    return true;
}

bool KeyRing::remove(const char* keyText, bool notify)
{
    {
        std::lock_guard<i4_recursive_lock> hold(lock_);
        LLIterator it(entries_);
        KeyStruct* found = nullptr;
        while (auto* entry = static_cast<KeyStruct*>(it.next())) {
            if (entry->keyText() == keyText) {
                found = entry;
                it.removeCurrent();
                break;
            }
        }
        // Returns before changed(), so the UI is not told when nothing was removed.
        if (!found) return false;
        delete found;
    }
    changed(notify);
    return true;
}

bool KeyRing::contains(const char* keyText) const
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    // The iterator takes a non-const list; the cast is harmless to the const promise because this
    // loop only reads.
    LLIterator it(const_cast<LL&>(entries_));
    while (auto* entry = static_cast<KeyStruct*>(it.next()))
        if (entry->keyText() == keyText) return true;
    return false;
}

void KeyRing::clear(bool notify)
{
    {
        std::lock_guard<i4_recursive_lock> hold(lock_);
        while (auto* entry = static_cast<KeyStruct*>(entries_.removeAt(0))) delete entry;
    }
    changed(notify);
}

uint32_t KeyRing::count() const
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    return entries_.count();
}

const KeyStruct* KeyRing::entryAt(uint32_t index) const
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    return static_cast<const KeyStruct*>(entries_.getAt(index));
}

i4_str KeyRing::defaultPath()
{
    i4_str dir;
    if (AppOptions* options = theAppOptions()) dir = options->dataDirectory();
    // Without options or a data directory the path becomes "./keyring.dat".
    if (dir.isEmpty()) dir = ".";
    return dir + "/" + kFileName;
}

int KeyRing::load()
{
    return load(defaultPath().c_str());
}

bool KeyRing::addLine(const char* line)
{
    const char* comma = std::strchr(line, ',');
    if (!comma) return false;
    // Only the first comma divides the line: "KEY,Smith, J" gives the key text "KEY" and the name
    // "Smith, J".
    const i4_str keyText(line, comma - line);
    // Notification is off because load() tells the UI once at the end, not for each line.
    add(keyText.c_str(), comma + 1, false);
    return true;
}

int KeyRing::load(const char* path)
{
    i4_file* file = path ? i4_open(path, I4_READ) : nullptr;
    if (!file) return 0;
    const int lines = load(file);
    delete file;
    return lines;
}

int KeyRing::load(i4_file* file)
{
    if (!file) return 0;
    int lines = 0;
    {
        // Held for the whole file, so other threads do not see a half-loaded ring; add() locks
        // again, which the recursive lock permits. Entries already present are kept, apart from
        // those the file names again.
        std::lock_guard<i4_recursive_lock> hold(lock_);
        std::vector<char> chunk(kReadChunk);
        std::string line;
        bool overlong = false, overlongComma = false;
        auto endLine = [&] {
            if (overlong) {
                // Too long to be a key line: refused, but counted when it had
                // a comma.
                if (overlongComma) lines++;
            } else {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (addLine(line.c_str())) lines++;
            }
            line.clear();
            overlong = overlongComma = false;
        };
        try {
            for (;;) {
                // Lines are collected character by character in line, so one may span two chunks.
                const int64_t got = file->read(chunk.data(), int64_t(chunk.size()));
                if (got <= 0) break;
                for (int64_t i = 0; i < got; i++) {
                    const char c = chunk[size_t(i)];
                    if (c == '\n') {
                        endLine();
                    } else if (overlong) {
                        overlongComma = overlongComma || c == ',';
                    } else if (int64_t(line.size()) >= kMaxLine) {
                        overlong = true;
                        // The comma search must come before the clear. From here on only the flag
                        // is updated, so a huge line takes no further memory.
                        overlongComma = line.find(',') != std::string::npos || c == ',';
                        line.clear();
                    } else {
                        line.push_back(c);
                    }
                }
            }
        } catch (const i4_err&) {
            // A read error ends the file here; what was read stays.
        }
        // Handles a last line without a line feed; after a final line feed there is nothing left
        // and no extra line is counted.
        if (!line.empty() || overlong) endLine();
    }
    changed(true);
    return lines;
}

bool KeyRing::save()
{
    return save(defaultPath().c_str());
}

bool KeyRing::save(const char* path)
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    i4_safe_file file(path, I4_WRITE | I4_TRUNCATE);
    if (!file.isOpen()) return false;
    LLIterator it(entries_);
    while (auto* entry = static_cast<KeyStruct*>(it.next())) {
        // add() has replaced line breaks in the name, so an entry cannot spread over two lines and
        // load() can read it back.
        const i4_str line = entry->keyText() + "," + entry->name() + "\n";
        if (file.write(line.c_str(), line.length()) != line.length()) {
            // A short write discards the file and ends the loop; the result of close() is then
            // what the caller gets.
            file.discard();
            break;
        }
    }
    return file.close();
}

const KeyStruct* KeyRing::verify(const Meta& record) const
{
    // Tags are removed below to rebuild the signed part, so the work is done on a copy and the
    // caller's record stays whole.
    Meta copy(record);
    uint32_t keyId = 0;
    const i4_str idTag = MetaTag::makeFlaggedName(kTagFlagPublished, kKeyIdTag);
    if (!copy.getTagU32(idTag.c_str(), keyId)) return nullptr;

    // The signature, then the signed part: the tags before it.
    std::vector<uint8_t> signature;
    bool found = false;
    LLIterator tags(copy.tags());
    while (auto* tag = static_cast<MetaTag*>(tags.next())) {
        // Tags before the first "sig" are skipped and stay. That tag sets found and is removed
        // with all that follow: from a, pkey, sig, b the signed part is a, pkey.
        if (!found) {
            const char* shown = MetaTag::displayName(tag);
            if (!shown || std::strcmp(shown, kSignatureTag) != 0) continue;
            // The type must be checked before the cast to MetaTagBlob below.
            if (tag->getType() != TAG_BLOB) return nullptr;
            signature = static_cast<MetaTagBlob*>(tag)->bytes();
            found = true;
        }
        tags.removeCurrent();
        delete tag;
    }
    if (!found) return nullptr;
    i4SelfCleaningRamFile signedData;
    if (!copy.toNetwork(&signedData)) return nullptr;
    // Points into signedData, which must therefore live until the last verify() call.
    const uint8_t* data = signedData.memoryAt(0);
    const size_t length = size_t(signedData.size());

    std::lock_guard<i4_recursive_lock> hold(lock_);
    LLIterator it(const_cast<LL&>(entries_));
    while (auto* entry = static_cast<KeyStruct*>(it.next())) {
        // The 32-bit id only narrows the search, since different keys can share one; a candidate
        // that fails the signature check does not end the loop.
        if (entry->key().keyId() != keyId) continue;
        if (entry->key().verify(data, length, signature.data(), signature.size())) return entry;
    }
    return nullptr;
}
