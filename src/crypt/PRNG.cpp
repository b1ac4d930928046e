/*
 * Delivers random bytes from a pool that is primed by a seed file and, when that is not enough, by
 * entropy the current CryptUI collects. seed() loads the file, probes the pool with one byte and
 * asks the UI only when the probe fails; getBytes() follows the same path of try, ask once, try
 * again. save() fills the seed file with fresh pool bytes for a later seed(). Failed library calls
 * empty the crypto error queue, so later error reports do not pick up stale entries.
 */
#include "crypt/PRNG.h"

#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/ui/AppUI.h"
#include "crypt/CryptUI.h"
#include "crypt/SSLError.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_safe_file.h"

namespace {

constexpr const char* kErrorSource = "bw2/crypt/prng";
constexpr mode_t kSeedFileMode = 0600;

// Built on first use and shared by each PRNG that is constructed without a pool of its own.
LibraryRandomPool& libraryPool()
{
    static LibraryRandomPool pool;
    return pool;
}

void errorLine(const char* text)
{
    if (AppUI* ui = theAppUI()) ui->printAndLog("%s\n", text);
}

}  // namespace

// --- LibraryRandomPool

bool LibraryRandomPool::loadSeedFile(const char* path)
{
    // -1: the whole file, however long.
    const bool ok = path && RAND_load_file(path, -1) > 0;
    clearSSLErrors();
    return ok;
}

bool LibraryRandomPool::writeSeedFile(const char* path)
{
    if (!path) return false;
    std::vector<unsigned char> seed(kSeedFileBytes);
    if (RAND_priv_bytes(seed.data(), int(seed.size())) != 1) {
        clearSSLErrors();
        return false;
    }
    // A new seed file is made readable by its owner only; the safe file
    // keeps the permission bits of the file it replaces.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kSeedFileMode);
    // The descriptor only serves to create the file with its mode; when the file already exists,
    // O_EXCL makes the open fail and nothing needs closing.
    if (fd >= 0) ::close(fd);
    i4_safe_file file(path, I4_WRITE | I4_TRUNCATE);
    bool ok = file.isOpen() && file.write(seed.data(), int64_t(seed.size())) == int64_t(seed.size());
    if (!ok && file.isOpen()) file.discard();
    ok = file.close() && ok;
    OPENSSL_cleanse(seed.data(), seed.size());
    return ok;
}

bool LibraryRandomPool::bytes(void* buffer, size_t count)
{
    // RAND_bytes takes an int, so a larger count would not survive the cast below.
    if (count > size_t(INT32_MAX)) return false;
    const bool ok = RAND_bytes(static_cast<unsigned char*>(buffer), int(count)) == 1;
    if (!ok) clearSSLErrors();
    return ok;
}

// --- PRNG

PRNG::PRNG(RandomPool* pool, const char* seedPath)
    : pool_(pool ? pool : &libraryPool()), seedPath_(seedPath ? seedPath : kSeedFile)
{
    // Locking and thread identity are the library's own since version 1.1.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

PRNG::~PRNG()
{
    clearSSLErrors();
}

bool PRNG::isSeeded()
{
    unsigned char byte = 0;
    const bool ok = pool_->bytes(&byte, 1);
    OPENSSL_cleanse(&byte, 1);
    return ok;
}

bool PRNG::seed(void* context)
{
    // The result is ignored on purpose: without a seed file the pool may still deliver, and the
    // probe on the next line decides.
    pool_->loadSeedFile(seedPath_.c_str());
    if (isSeeded()) return true;
    if (CryptUI* ui = currentCryptUI()) ui->askEntropy(context);
    if (isSeeded()) return true;
    errorLine(kNoEntropyText);
    I4_RAISE(kErrorSource, "%s", kNoEntropyText);
}

bool PRNG::save()
{
    return pool_->writeSeedFile(seedPath_.c_str());
}

int PRNG::getBytes(void* context, void* buffer, size_t count)
{
    if (pool_->bytes(buffer, count)) return 0;
    if (CryptUI* ui = currentCryptUI()) ui->askEntropy(context);
    if (pool_->bytes(buffer, count)) return 0;
    errorLine(kNoRandomText);
    I4_RAISE(kErrorSource, "%s", kNoRandomText);
}
