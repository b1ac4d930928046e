// Restores a download state file (PartialFile::restore: version byte, file
// record, gap tags, data file name, share group, sub-directory, part-file
// times) from the input, as "1.part.met" in a scratch temp directory beside a
// small data file. A download that loads must keep its gaps inside the file,
// take a write and an upload read, verify what it holds and save again; one
// that read but did not load must refuse uploads and saves, and its cancel
// must keep the temp directory; nothing outside the scratch directory is
// touched (the scratch directory lies under TMPDIR).
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FuzzScratch.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/file/i4_path.h"
#include "i4min/string/i4_str.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/partial/PartialFileLoader.h"
#include "transfer/TransferSettings.h"

namespace {

struct Scratch {
    Scratch() {
        root = fuzzScratchDir("partial-met");
        temp = root + "/temp";
        theTransferSettings().setTempDir(temp.c_str());
        theTransferSettings().setIncomingDir((root + "/incoming").c_str());
    }
    std::string root, temp;
};

void writeFile(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch scratch;
    const std::string met = scratch.temp + "/1.part.met";
    writeFile(met, data, size);
    std::vector<unsigned char> bytes(4096, 0x5A);
    writeFile(scratch.temp + "/1.part", bytes.data(), bytes.size());

    std::unique_ptr<PartialFile> file(PartialFileLoader::restore(met.c_str(), nullptr));
    if (file && file->loadFailed()) {
        if (file->readForUpload(bytes.data(), 0, 1) == PartialFile::ReadOk) std::abort();
        file->save();
        file->cancel();
        struct stat st;
        if (::stat(scratch.temp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) std::abort();
    } else if (file) {
        for (const Gap& g : file->gaps())
            if (g.start >= g.end || g.end > file->size()) std::abort();
        const uint64_t end = std::min<uint64_t>(file->size(), bytes.size());
        file->write(bytes.data(), 0, end);
        file->readForUpload(bytes.data(), 0, end);
        file->checkAllParts();
        file->save();
        file->close();
    }
    // Every file the load made goes, so each input starts alike.
    std::vector<i4_str> files, directories;
    if (i4_get_directory(scratch.temp.c_str(), files, directories))
        for (const i4_str& name : files) i4_unlink((scratch.temp + "/" + name.c_str()).c_str());
    return 0;
}
