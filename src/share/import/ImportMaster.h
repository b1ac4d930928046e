#pragma once
// ImportMaster: the program's importers in their fixed order. A freshly
// hashed file is opened once and offered to each importer in turn, from the
// start of the file, until one takes it:
//
//    1 plug-ins              5 rm mov wmv mpeg mpg asf m2v vcd   9 Ogg (by content)
//    2 MPEG audio (mp3 ...)  6 exe zip rar gz tar ...           10 ect
//    3 AVI (avi, divx)       7 pdf txt doc rtf xls html         11 everything else
//    4 gif bmp png jpg ...   8 FLAC (flac)
//
// The readers of media headers (places 2, 3, 8 and 9) are installed at
// their places with install(); a place without an importer is passed over.

#include <array>
#include <memory>

class FileMeta;
class Importer;
class PluginImporter;

enum class ImporterPlace : int {
    Plugin = 0,
    MP3,
    AVI,
    Picture,
    RM,
    App,
    Doc,
    Flac,
    Ogg,
    Catalog,
    Default,
    Count
};

class ImportMaster {
public:
    // The program's importers with the media header readers installed,
    // built on first use, destroyed at exit.
    static ImportMaster& instance();

    // The plug-in importer and the importers that work by extension alone,
    // at their places.
    ImportMaster();
    virtual ~ImportMaster();
    ImportMaster(const ImportMaster&) = delete;
    ImportMaster& operator=(const ImportMaster&) = delete;

    // Describes a freshly hashed file (record with its path and name): false
    // when the file cannot be opened (nothing is added). An importer that
    // raises ends the loop with "Exception in import\n" (verbose); the tags
    // added so far stay and the answer is still true. Called by the hasher's
    // thread only.
    bool import(FileMeta* record);
    // Offers a finished download's record to the plug-in importer alone.
    void pluginImport(FileMeta* record);

    // Puts an importer (owned from now on) at its place, replacing and
    // deleting the one there. Install before the hasher runs.
    void install(ImporterPlace place, Importer* importer);
    Importer* at(ImporterPlace place) const;
    PluginImporter& plugins() { return *plugins_; }

private:
    std::array<std::unique_ptr<Importer>, static_cast<size_t>(ImporterPlace::Count)> importers_;
    PluginImporter* plugins_;
};
