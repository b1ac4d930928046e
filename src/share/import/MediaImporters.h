#pragma once
// Puts the readers of media headers at their places in the importer list:
// MPEG audio, AVI, FLAC and Ogg.

class ImportMaster;

void installMediaImporters(ImportMaster& master);
