/*
 * Runs a record through an array of importers until one returns true. The array is walked in the
 * order of ImporterPlace, so the enum's order decides who sees a file first. The constructor fills
 * the places that need no media parsing and instance() adds the rest. plugins_ is a second,
 * non-owning pointer to the object in the Plugin place, which lets pluginImport() skip the walk.
 */
#include "share/import/ImportMaster.h"

#include <memory>

#include "core/ui/AppUI.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_path.h"
#include "i4min/string/i4_str.h"
#include "share/records/FileMeta.h"
#include "share/import/Importer.h"
#include "share/import/MediaImporters.h"

namespace {

void reportImportException() {
    if (AppUI* ui = theAppUI()) ui->printVerbose("Exception in import\n");
}

}  // namespace

ImportMaster& ImportMaster::instance() {
    static ImportMaster master;
    // The comma expression gives the static a value to hold, so the media importers are installed
    // once, after master is built.
    static const bool withMedia = (installMediaImporters(master), true);
    (void)withMedia;
    return master;
}

ImportMaster::ImportMaster() {
    plugins_ = new PluginImporter();
    install(ImporterPlace::Plugin, plugins_);
    install(ImporterPlace::Picture, new PictureImporter());
    install(ImporterPlace::RM, new RMImporter());
    install(ImporterPlace::App, new AppImporter());
    install(ImporterPlace::Doc, new DocImporter());
    install(ImporterPlace::Catalog, new CatalogImporter());
    install(ImporterPlace::Default, new DefaultImporter());
}

ImportMaster::~ImportMaster() = default;

void ImportMaster::install(ImporterPlace place, Importer* importer) {
    const auto i = static_cast<size_t>(place);
    if (i >= importers_.size()) {
        delete importer;
        return;
    }
    if (place == ImporterPlace::Plugin) {
        // The cast also yields null for a null importer, so plugins_ cannot become null here; at
        // another place a null simply empties it.
        auto* plugins = dynamic_cast<PluginImporter*>(importer);
        if (plugins == nullptr) {  // the plug-in place holds the plug-in importer
            delete importer;
            return;
        }
        plugins_ = plugins;
    }
    importers_[i].reset(importer);
}

Importer* ImportMaster::at(ImporterPlace place) const {
    const auto i = static_cast<size_t>(place);
    return i < importers_.size() ? importers_[i].get() : nullptr;
}

bool ImportMaster::import(FileMeta* record) {
    if (record == nullptr) return false;
    std::unique_ptr<i4_file> file(i4_open(record->getPath().c_str(), I4_READ));
    if (!file) return false;

    i4_str directory, base, extension;
    i4_split_path_name_ext(record->getName(), directory, base, extension);
    extension.toLower();

    try {
        for (const auto& importer : importers_) {
            if (!importer) continue;
            // An importer that declined may have moved the read position.
            file->seek(0);
            if (importer->import(record, file.get(), extension.c_str())) break;
        }
    } catch (...) {
        reportImportException();
    }
    return true;
}

void ImportMaster::pluginImport(FileMeta* record) {
    if (record == nullptr) return;
    try {
        // The plug-in importer works from the record's path and ignores the other two arguments.
        plugins_->import(record, nullptr, nullptr);
    } catch (...) {
        reportImportException();
    }
}
