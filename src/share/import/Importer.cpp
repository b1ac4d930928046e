/*
 * Holds the importers that leave the open file alone: plug-ins are given the path, the others look
 * at the extension. The extension importers differ only in the type and list they pass to
 * ExtensionImporter, which does the matching and tagging. DefaultImporter answers true whatever it
 * gets, so an importer placed after it would not be reached.
 */
#include "share/import/Importer.h"

#include <cstring>

#include "share/records/FileMeta.h"
#include "share/import/ImportTags.h"

bool PluginImporter::import(FileMeta* record, i4_file*, const char*) {
    if (record == nullptr) return false;
    for (ImportPlugin* plugin : plugins_) {
        // Registration order matters: the first plug-in to accept ends the search.
        if (plugin->importFile(record->getPath().c_str(), *record)) return true;
    }
    return false;
}

// Only the pointers are stored, so the texts must outlive the importer; the string literals passed
// below do.
ExtensionImporter::ExtensionImporter(const char* type, std::vector<const char*> extensions)
    : type_(type), extensions_(std::move(extensions)) {}

bool ExtensionImporter::import(FileMeta* record, i4_file*, const char* extension) {
    if (record == nullptr || extension == nullptr) return false;
    for (const char* known : extensions_) {
        // The comparison is case-sensitive, so "JPG" would not match; ImportMaster lowers the
        // extension beforehand.
        if (std::strcmp(known, extension) == 0) {
            addTypeTag(*record, type_);
            addFormatTag(*record, extension);
            return true;
        }
    }
    return false;
}

PictureImporter::PictureImporter()
    : ExtensionImporter(import_tag::kTypeImage, {"gif", "bmp", "png", "jpg", "jpeg", "psd"}) {}

RMImporter::RMImporter()
    : ExtensionImporter(import_tag::kTypeVideo,
                        {"rm", "mov", "wmv", "mpeg", "mpg", "asf", "m2v", "vcd"}) {}

AppImporter::AppImporter()
    : ExtensionImporter(import_tag::kTypePro, {"exe", "bat", "com", "zip", "rar", "ace", "sit",
                                               "iso", "gz", "tar", "bin"}) {}

DocImporter::DocImporter()
    : ExtensionImporter(import_tag::kTypeDoc, {"pdf", "txt", "doc", "rtf", "xls", "html"}) {}

CatalogImporter::CatalogImporter() : ExtensionImporter(import_tag::kTypeCatalog, {"ect"}) {}

bool CatalogImporter::import(FileMeta* record, i4_file* file, const char* extension) {
    if (record == nullptr) return false;
    return ExtensionImporter::import(record, file, extension);
}

bool DefaultImporter::import(FileMeta* record, i4_file*, const char* extension) {
    if (record != nullptr && extension != nullptr && *extension != '\0')
        addFormatTag(*record, extension);
    return true;
}
