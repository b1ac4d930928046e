#pragma once
// CompPartialFile: the part-split partial file. The download gets a directory
// of its own in the temp directory (named after the file, "name.k" when
// taken); each part p (1-based) lives in "1.p.part" there and the state file
// is "1.part.met" (version 0xE1, with a "%dmod" tag per existing part file).
// Completion checks the file hash from the part digests, joins the parts
// into part 1's file and moves it into the incoming directory; a file whose
// bad parts the part hashes name is not joined, those parts reopen.
//
// Joining is restartable at any step: before using part 1, the re-split
// moves whatever part 1 holds beyond its own range back into the part files,
// deriving the joined parts from part 1's length, and never overwrites a part
// file that still holds its data.

#include <string>
#include <vector>

#include "transfer/partial/PartialFile.h"

class CompFilePart;

class CompPartialFile : public PartialFile {
public:
    static constexpr uint8_t kCompVersion = 0xE1;
    static constexpr uint32_t kNumber = 1;
    // Suffixes k of "name.k" tried for the download's directory.
    static constexpr int kMaxDirSuffix = 999;
    // Joined parts whose files are deleted after one sync (about 150 MB).
    static constexpr size_t kPartsPerSync = 16;

    explicit CompPartialFile(PartialFileOwner* owner);
    ~CompPartialFile() override;

    std::string tempDirectory() const override;
    int assemblyProgress() const override { return progress_; }

    // Moves joined data at the end of part 1's file back into the part
    // files; with progress, the percent and a change notice follow each part.
    bool resplit(bool withProgress);
    // Joins the parts into part 1's file (parts 2.. are deleted).
    bool assemble();
    // The download's own directory, ending in '/'; "" (with the message)
    // when every candidate exists or none can be made.
    static std::string makeTempDir(const std::string& tempDir, const char* fileName);
    // A part-split state file lying directly in the temp directory moves,
    // with its part files "N.p.part", into a directory of its own named
    // after the file ("name", then "name1", "name2" ... when taken). The
    // state file moves last, so a move cut short is taken up again at the
    // next start. The new state file's path, or "" when nothing could move.
    static std::string moveIntoOwnDirectory(const std::string& tempDir, const std::string& metPath);
    const std::string& ownDirectory() const { return ownDir_; }

protected:
    // Number 1 in a directory of its own.
    bool placeNewDownload(const FileMeta& meta) override;
    bool openNewDownload() override;
    void placeLoadedDownload(uint32_t n, const char* metPath) override;
    // The joined data is split again; a finished download whose part 1 is
    // gone is dropped.
    bool openLoadedDownload() override;
    std::unique_ptr<FilePart> makePart(uint32_t part, FileMeta& record) override;
    std::vector<std::string> flushData() override;
    // Part files open when used.
    bool reopenData() override { return true; }
    void deleteFiles() override;
    void dropFinishedState() override;
    // Completion saves instead of closing (the part files stay apart until
    // the check); a part that is missing is split off part 1 first; the
    // parts are joined into part 1's file, and split again when the finish
    // fails; a wrong file hash always reopens the bad parts; the own
    // directory goes after the finish.
    const char* stopForCompletion() override;
    bool completionDigests(std::vector<Hash128>& partHashes, Hash128& fileHash) override;
    std::string joinForCompletion() override;
    void splitAgain() override { resplit(false); }
    bool failVerification(const std::vector<Hash128>& partHashes) override;
    void announceFinished(const std::string& finishedPath) override;

private:
    CompFilePart* part(uint32_t index) const;
    void closeParts();
    // Removes the download's directory when empty (never the temp directory).
    void removeOwnDirectory();
    // A failed load that made no parts: the files "N.p.part" of its own
    // directory go with it.
    void removeStrayParts();
    // Every part file exists with at least its part's length.
    bool partsReady() const;

    std::string ownDir_;
    int progress_ = 0;
};
