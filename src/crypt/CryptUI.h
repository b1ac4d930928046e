#pragma once
// The user-interface callback of the key ring and the random pool. The newest
// CryptUI is the process's current one until it is destroyed.

class CryptUI {
public:
    CryptUI();
    virtual ~CryptUI();
    CryptUI(const CryptUI&) = delete;
    CryptUI& operator=(const CryptUI&) = delete;

    // Asked when the random pool cannot deliver bytes; the context is the
    // caller's. The default prints "We need some entropy here\n" as an error
    // line and adds nothing.
    virtual void askEntropy(void* context);
    // Adds a key to the process's key ring, with notification.
    virtual bool addKey(const char* keyText, const char* name);
    // Told after the key ring changed.
    virtual void keyRingChanged() {}
};

// The current CryptUI, or null.
CryptUI* currentCryptUI();
