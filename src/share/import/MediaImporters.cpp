/*
 * Fills the four places that ImportMaster's constructor leaves empty; the master owns the new
 * importers, and a second call would replace and delete them.
 */
#include "share/import/MediaImporters.h"

#include "share/import/ImportMaster.h"
#include "share/import/AVIImporter.h"
#include "share/import/FlacImporter.h"
#include "share/import/MP3Importer.h"
#include "share/import/OggImporter.h"

void installMediaImporters(ImportMaster& master) {
    master.install(ImporterPlace::MP3, new MP3Importer());
    master.install(ImporterPlace::AVI, new AVIImporter());
    master.install(ImporterPlace::Flac, new FlacImporter());
    master.install(ImporterPlace::Ogg, new OggImporter());
}
