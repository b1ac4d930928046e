#pragma once
// The key ring: the process's list of named RSA public keys, in order of
// addition, kept in "keyring.dat" in the settings directory, with the check
// that a tagged record was signed by one of its keys.
//
// Key text: the 2048-bit modulus in base64 (256 big-endian bytes, 344
// characters with the '=' fill). Two keys are the same key when their key
// texts are equal.
//
// "keyring.dat": one line per key, the key text, a comma, the name, a line
// feed. Lines without a comma are skipped; the name is everything after the
// first comma (a carriage return before the line feed is dropped).
//
// Every operation holds the ring's recursive lock. Notifications go to the
// current CryptUI (keyRingChanged) when there is one.

#include <cstdint>

#include "core/lists/LL.h"
#include "i4min/string/i4_str.h"
#include "i4min/threads/i4_threads.h"

class Meta;
class i4_file;
class RSAKey;

// One named key of the ring; owns its key.
class KeyStruct {
public:
    // Throws i4_err "no key in KeyStruct" for a null key.
    KeyStruct(const char* name, RSAKey* key);
    ~KeyStruct();
    KeyStruct(const KeyStruct&) = delete;
    KeyStruct& operator=(const KeyStruct&) = delete;

    const i4_str& name() const { return name_; }
    const RSAKey& key() const { return *key_; }
    // The key text of the entry's modulus.
    i4_str keyText() const;

private:
    i4_str name_;
    RSAKey* key_;
};

class KeyRing {
public:
    static constexpr int64_t kKeyTextLength = 344;
    static constexpr const char* kFileName = "keyring.dat";
    // Tag of a signed record: the flag byte 0xFD, then this name; its value
    // is the signer's key id.
    static constexpr const char* kKeyIdTag = "pkey";
    // Display name of the signature tag; it and every tag after it are not
    // signed.
    static constexpr const char* kSignatureTag = "sig";
    // Lines of "keyring.dat" longer than this are skipped.
    static constexpr int64_t kMaxLine = 65536;

    KeyRing();
    // Clears the ring without notification.
    ~KeyRing();
    KeyRing(const KeyRing&) = delete;
    KeyRing& operator=(const KeyRing&) = delete;

    // False for a key text that is not 344 characters or not the base64 of
    // a 2048-bit modulus. Otherwise every entry with that key text is
    // removed, the key is appended under the name (line breaks in it become
    // spaces), the UI is told when notify is set, and the result is true.
    bool add(const char* keyText, const char* name, bool notify);
    // Removes the first entry with the key text; false when there is none.
    bool remove(const char* keyText, bool notify);
    bool contains(const char* keyText) const;
    void clear(bool notify);
    uint32_t count() const;
    // The entry at the index, or null; valid until the ring next changes.
    const KeyStruct* entryAt(uint32_t index) const;

    // Reads the file (default: the settings directory's "keyring.dat") and
    // adds the key of every line with a comma, without notification. Returns
    // the number of lines with a comma, refused keys included; 0 when the
    // file cannot be opened. Tells the UI afterwards.
    int load();
    int load(const char* path);
    // The same from an open stream, read to its end.
    int load(i4_file* file);
    // Writes every entry, one line each, through the safe-file path.
    bool save();
    bool save(const char* path);

    // The entry whose key signed the record: the record's "pkey" key id
    // names the candidates, tried in ring order, and the signature (the
    // blob of the first tag shown as "sig") must match the record's network
    // form without that tag and the tags after it. Null when none matches.
    const KeyStruct* verify(const Meta& record) const;

    // "<settings directory>/keyring.dat".
    static i4_str defaultPath();

private:
    void changed(bool notify) const;
    // Adds one line of the file; whether the line had a comma.
    bool addLine(const char* line);

    mutable i4_recursive_lock lock_;
    LL entries_;  // KeyStruct*, owned
};

// The process's key ring, built before main and destroyed at exit.
KeyRing& theKeyRing();
