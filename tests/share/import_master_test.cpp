// Metadata import: the importer order, the extension-only importers, the
// places left for the header readers, failures, and the tag helpers.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "StoreTestKit.h"
#include "core/records/TagIdTable.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "share/records/FileMeta.h"
#include "share/import/ImportMaster.h"
#include "share/import/ImportTags.h"
#include "share/import/Importer.h"
#include "share/import/MediaBytes.h"

using namespace storekit;

namespace {

// Records the extensions it is offered; takes the file when told to, or
// when its content starts with a marker.
class ProbeImporter : public Importer {
public:
    // The log is held by reference, so probes that share one vector record the order in which they
    // were asked.
    ProbeImporter(std::vector<std::string>& log, std::string label, std::string marker = "")
        : log_(log), label_(std::move(label)), marker_(std::move(marker)) {}
    // The call is logged before any decision, so declined offers show up too. Without a marker the
    // probe declines and leaves the file unread.
    bool import(FileMeta* record, i4_file* file, const char* extension) override {
        log_.push_back(label_ + ":" + extension);
        if (marker_.empty()) return false;
        std::string head(marker_.size(), '\0');
        // A file shorter than the marker declines like one with other content. The read starts
        // wherever the file stands, so a match also shows that the importer was handed the file at
        // its start.
        if (file->read(head.data(), static_cast<int64_t>(head.size())) != static_cast<int64_t>(head.size()) ||
            head != marker_)
            return false;
        addTypeTag(*record, import_tag::kTypeAudio);
        addFormatTag(*record, "vorbis");
        return true;
    }

private:
    std::vector<std::string>& log_;
    std::string label_;
    std::string marker_;
};

// Adds one tag and then raises, so a test can tell whether tags added before the exception
// survive. The flag picks the library's own error type or a standard one.
class ThrowingImporter : public Importer {
public:
    explicit ThrowingImporter(bool i4) : i4_(i4) {}
    bool import(FileMeta* record, i4_file*, const char*) override {
        addImportString(*record, import_tag::kArtist, "Somebody");
        if (i4_) throw i4_err("read_8 error");
        throw std::runtime_error("anything");
    }

private:
    bool i4_;
};

// Copies the text out of the local buffer before it goes away. A tag the record lacks compares
// equal to "".
std::string tagText(FileMeta& record, uint32_t id) {
    char buffer[64];
    return record.getTagTextById(id, buffer, sizeof buffer);
}

// GoogleTest builds a new fixture for each test, so importers and plug-ins installed by one are
// not there for the next.
class Import : public ::testing::Test {
protected:
    // A record of a file holding content under the name.
    std::unique_ptr<FileMeta> fileRecord(const std::string& name, const std::string& content = "data") {
        writeBytes(dir.file(name), content);
        auto record = std::make_unique<FileMeta>();
        record->setPath(dir.file(name).c_str());
        record->setName(name.c_str());
        return record;
    }

    // Members are destroyed in reverse order, so the master goes first, while the directory and
    // the recorder of messages still exist.
    RecordingUI ui;
    TempDir dir;
    ImportMaster master;
};

}  // namespace

TEST_F(Import, ExtensionsGiveTypeAndFormatWithoutReadingTheFile) {
    struct Case {
        const char* name;
        const char* type;    // "" for none
        const char* format;  // "" for none
    };
    // Every file holds just "data", so nothing here can come from content. The last extension
    // counts (gz for archive.tar.gz) in lower case. For ogg, mp3, divx and flac the type stays
    // empty, since the header readers supply it.
    const std::vector<Case> cases = {
        {"movie.mpg", "Video", "mpg"},      {"archive.tar.gz", "Pro", "gz"},
        {"PHOTO.JPG", "Image", "jpg"},      {"paper.pdf", "Doc", "pdf"},
        {"list.ect", "Catalog", "ect"},     {"README", "", ""},
        {"x.ogg", "", "ogg"},               {"song.mp3", "", "mp3"},
        {"clip.divx", "", "divx"},          {"noise.flac", "", "flac"},
        {"page.htm", "", "htm"},            {"tool.exe", "Pro", "exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = fileRecord(c.name);
        // True even for README, which gains no tag: success means the file could be opened, not
        // that something was recognised.
        EXPECT_TRUE(master.import(record.get()));
        EXPECT_EQ(tagText(*record, TAGID_TYPE), c.type);
        EXPECT_EQ(tagText(*record, TAGID_FORMAT), c.format);
        // movie.mpg gives 1 + 1 + 1 = 3, x.ogg 1 + 0 + 1 = 2 and README 1, so a stray extra tag
        // would fail the test.
        const uint32_t expectedTags = 1 + (*c.type ? 1 : 0) + (*c.format ? 1 : 0);  // name + added
        EXPECT_EQ(record->tagCount(), expectedTags);
    }
}

// Three probes decline without reading and the Ogg one looks for its marker, so the log shows how
// far down the list each file travelled.
TEST_F(Import, ImportersAreOfferedTheFileInTheirOrder) {
    std::vector<std::string> log;
    master.install(ImporterPlace::MP3, new ProbeImporter(log, "mp3"));
    master.install(ImporterPlace::AVI, new ProbeImporter(log, "avi"));
    master.install(ImporterPlace::Flac, new ProbeImporter(log, "flac"));
    master.install(ImporterPlace::Ogg, new ProbeImporter(log, "ogg", "OggS"));

    // An upper-case extension is offered lower-cased; the picture importer
    // sits between AVI and FLAC, so FLAC and Ogg never see a .jpg.
    auto song = fileRecord("song.MP3");
    EXPECT_TRUE(master.import(song.get()));
    EXPECT_EQ(log, (std::vector<std::string>{"mp3:mp3", "avi:mp3", "flac:mp3", "ogg:mp3"}));
    EXPECT_EQ(tagText(*song, TAGID_FORMAT), "mp3");  // the default importer

    // All four probes write to this one vector, so it is emptied before the next file.
    log.clear();
    auto picture = fileRecord("a.jpg");
    master.import(picture.get());
    EXPECT_EQ(log, (std::vector<std::string>{"mp3:jpg", "avi:jpg"}));

    // Ogg content is recognised whatever the name, each importer reading
    // from the start of the file.
    log.clear();
    auto ogg = fileRecord("x.dat", "OggS and more");
    master.import(ogg.get());
    EXPECT_EQ(log.back(), "ogg:dat");
    EXPECT_EQ(tagText(*ogg, TAGID_FORMAT), "vorbis");
    EXPECT_EQ(tagText(*ogg, TAGID_TYPE), "Audio");

    // An Ogg stream named .ogg but holding none falls through to the
    // default importer.
    auto fake = fileRecord("y.ogg", "not ogg");
    master.import(fake.get());
    EXPECT_EQ(tagText(*fake, TAGID_FORMAT), "ogg");
    EXPECT_EQ(tagText(*fake, TAGID_TYPE), "");
}

// Runs once for each exception type, because both must be caught and reported with the same
// message.
TEST_F(Import, AnImporterThatRaisesEndsTheLoopButTheFileIsStillImported) {
    for (bool i4 : {true, false}) {
        // A new master for each pass keeps the first pass's importer out of the second.
        ImportMaster local;
        local.install(ImporterPlace::MP3, new ThrowingImporter(i4));
        auto record = fileRecord("movie.mpg");
        ui.verbose.clear();
        EXPECT_TRUE(local.import(record.get()));
        EXPECT_EQ(ui.verbose, "Exception in import\n");
        EXPECT_NE(record->findTag(import_tag::kArtist), nullptr);  // kept
        // The extension mpg alone would have given Video, so an empty type proves that the loop
        // stopped at the exception.
        EXPECT_EQ(tagText(*record, TAGID_TYPE), "");             // nothing later ran
    }
}

TEST_F(Import, AFileThatCannotBeOpenedIsNotImported) {
    FileMeta record;
    record.setPath(dir.file("missing.txt").c_str());
    record.setName("missing.txt");
    EXPECT_FALSE(master.import(&record));
    // The one tag is the name set above; the failed open added nothing.
    EXPECT_EQ(record.tagCount(), 1u);
}

TEST_F(Import, PluginsSeeFinishedDownloadsAndComeFirst) {
    struct Plugin : ImportPlugin {
        bool importFile(const char* path, FileMeta& record) override {
            seen.push_back(path);
            addTypeTag(record, "Doc");
            return true;
        }
        std::vector<std::string> seen;
    } plugin;
    master.plugins().addPlugin(&plugin);
    auto record = fileRecord("song.mp3");
    // This call reaches the plug-in by itself, while import() below asks it again before the
    // built-in importers, which makes two sightings in all.
    master.pluginImport(record.get());
    EXPECT_EQ(plugin.seen, std::vector<std::string>{dir.file("song.mp3")});
    EXPECT_TRUE(master.import(record.get()));
    EXPECT_EQ(plugin.seen.size(), 2u);
    // The default importer would have set mp3, so an empty format shows that the plug-in's true
    // ended the search.
    EXPECT_EQ(tagText(*record, TAGID_FORMAT), "");  // the plug-in took it

    CatalogImporter catalog;
    // Without a record to fill the answer is false, although ect is an extension that gets a type
    // in the table above.
    EXPECT_FALSE(catalog.import(nullptr, nullptr, "ect"));
}

TEST(ImportTags, LengthAndCommentNamesAndTheZeroRules) {
    // Hours appear only once there are some: 3599 is 59 * 60 + 59, while 3723 is 3600 + 2 * 60 +
    // 3.
    EXPECT_STREQ(media::lengthText(0).c_str(), "00:00");
    EXPECT_STREQ(media::lengthText(3599).c_str(), "59:59");
    EXPECT_STREQ(media::lengthText(3723).c_str(), "01:02:03");
    EXPECT_STREQ(commentTagName("ARTIST").c_str(), "Artist");
    EXPECT_STREQ(commentTagName("tracknumber").c_str(), "Tracknumber");
    EXPECT_STREQ(commentTagName("").c_str(), "");

    FileMeta record;
    // Zero and empty values count as unknown and add no tag, so the record stays empty after these
    // three calls.
    addImportInt(record, import_tag::kBitrate, 0);
    addImportString(record, import_tag::kTitle, "");
    addImportFloat(record, import_tag::kFramerate, 0.0f);
    EXPECT_EQ(record.tagCount(), 0u);
    // The last argument forces the tag in despite its zero or empty value; 25.0 needs no forcing,
    // which brings the count to 3.
    addImportInt(record, import_tag::kBitrate, 0, true);
    addImportString(record, import_tag::kLength, "", true);
    addImportFloat(record, import_tag::kFramerate, 25.0f);
    EXPECT_EQ(record.tagCount(), 3u);
    EXPECT_FLOAT_EQ(record.getTagFloat(import_tag::kFramerate), 25.0f);
}
