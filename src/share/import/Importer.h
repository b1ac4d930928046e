#pragma once
// Importers: each recognises some files, by extension or by content, and
// adds tags to the file's record. ImportMaster offers a freshly hashed file
// to its importers in a fixed order until one takes it.
//
// This file holds the base, the plug-in importer and the importers that work
// by extension alone; the readers of media headers are importers too.

#include <vector>

class FileMeta;
class i4_file;

class Importer {
public:
    virtual ~Importer() = default;
    // Whether the importer took the file. file is the open file at its
    // start (null when offered without one); extension is the name's
    // extension in lower case ("" without one). Importers keep nothing from
    // one file to the next.
    virtual bool import(FileMeta* record, i4_file* file, const char* extension) = 0;
};

// An outside importer registered with the plug-in importer.
class ImportPlugin {
public:
    virtual ~ImportPlugin() = default;
    virtual bool importFile(const char* path, FileMeta& record) = 0;
};

// Offers the file to each registered plug-in in turn; true at the first
// that takes it. None are registered in the program.
class PluginImporter : public Importer {
public:
    bool import(FileMeta* record, i4_file* file, const char* extension) override;
    // Not owned.
    void addPlugin(ImportPlugin* plugin) { plugins_.push_back(plugin); }

private:
    std::vector<ImportPlugin*> plugins_;
};

// Takes a file whose extension is one of its list (compared whole): adds
// "Type" with its media type and "Format" with the extension. Never reads
// the file.
class ExtensionImporter : public Importer {
public:
    ExtensionImporter(const char* type, std::vector<const char*> extensions);
    bool import(FileMeta* record, i4_file* file, const char* extension) override;

private:
    const char* type_;
    std::vector<const char*> extensions_;
};

// gif, bmp, png, jpg, jpeg, psd: "Image".
class PictureImporter : public ExtensionImporter {
public:
    PictureImporter();
};

// rm, mov, wmv, mpeg, mpg, asf, m2v, vcd: "Video".
class RMImporter : public ExtensionImporter {
public:
    RMImporter();
};

// exe, bat, com, zip, rar, ace, sit, iso, gz, tar, bin: "Pro".
class AppImporter : public ExtensionImporter {
public:
    AppImporter();
};

// pdf, txt, doc, rtf, xls, html: "Doc".
class DocImporter : public ExtensionImporter {
public:
    DocImporter();
};

// ect: "Catalog"; false for a null record.
class CatalogImporter : public ExtensionImporter {
public:
    CatalogImporter();
    bool import(FileMeta* record, i4_file* file, const char* extension) override;
};

// Takes every file: "Format" with the extension when there is one, no
// "Type".
class DefaultImporter : public Importer {
public:
    bool import(FileMeta* record, i4_file* file, const char* extension) override;
};
