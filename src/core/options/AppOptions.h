#pragma once
// The settings: one XML tree whose root element is "AppOptions", stored as
// "pref.xml" in the settings (data) directory. Each part reads its own child
// elements when it starts and writes them back at shutdown through the typed
// child accessors of XMLNode; elements that no part knows are kept and
// written back as they were read.
//
// The settings object also knows the data directory, the base directory and
// the program's path, and keeps the time of day at which the program started.
//
// Saving writes the whole file to "pref.xml.tmp" and renames it over
// "pref.xml", so a crash or a full disk leaves the previous file whole. A
// "pref.xml" that cannot be read as a complete, well-formed document is moved
// aside to "pref.xml.bad" with a one-line warning, and the defaults are used;
// the next save therefore cannot overwrite the user's settings unseen.

#include <cstdint>

#include "core/xml/XMLNode.h"
#include "i4min/string/i4_str.h"
#include "i4min/time/i4_time.h"

class LL;

class AppOptions : public XMLNode
{
public:
    // Element "AppOptions", empty strings, start time now, not loaded; the
    // new object becomes the global settings (theAppOptions()).
    AppOptions();
    // Changes the working directory to the base directory and, when that
    // succeeds and this object is the global settings, clears the global
    // pointer; then the tree is destroyed.
    ~AppOptions() override;
    AppOptions(const AppOptions&) = delete;
    AppOptions& operator=(const AppOptions&) = delete;

    // Changes the working directory to `path`; when that fails and `create`
    // is set, creates the directory (one level) and changes into it. In
    // every case the data directory then becomes the working directory
    // without a trailing '/'. True when the working directory is `path`.
    bool setDataDirectory(const char* path, bool create);

    // With an argument list (i4_str* elements, the program's path first):
    // program path := the first argument; data directory := the working
    // directory ("." when it cannot be read), without a leading double quote
    // or a trailing '/'. In every case base directory := data directory and
    // extra name := name (null gives "").
    virtual void setBaseDirectory(LL* args, const char* name);

    // Reads "pref.xml" (once set, the options file path stays in use):
    // all children are deleted first; a missing or empty file leaves the tree
    // empty; a file that does not parse as one complete, well-formed document
    // is moved aside to "<path>.bad" (replacing an older one) with a one-line
    // warning and leaves the tree empty. Then a
    // child "enableVerbose" sets the user interface's verbose flag, and the
    // object counts as loaded.
    virtual void load();

    // Stores the user interface's verbose flag as "enableVerbose" (0 or 1)
    // and writes the tree to "<path>.tmp", which is flushed to the disk and
    // then renamed over the options file. False, with the old file
    // untouched, when the path is not set yet, the file cannot be written,
    // or the last load found a file it could neither read nor set aside.
    virtual bool save();

    // The options file, "<data directory>/pref.xml" once the first load has
    // set it; "" before.
    const i4_str& optionsFilePath() const { return optionsFile_; }
    void setOptionsFilePath(const char* path);
    // Deletes "pref.xml" and "pref.xml.bak" from the data directory.
    void deleteOptionsFiles();

    const i4_str& baseDirectory() const { return baseDirectory_; }
    const i4_str& extraName() const { return extraName_; }
    const i4_str& programPath() const { return programPath_; }
    // The settings directory, without a trailing '/'.
    const i4_str& dataDirectory() const { return dataDirectory_; }
    bool isLoaded() const { return loaded_; }

    // Time of day when the object was built; the application sets it again
    // when it is built (setStartTimeNow).
    const i4_time_stamp& startTime() const { return startTime_; }
    void setStartTime(const i4_time_stamp& when) { startTime_ = when; }
    void setStartTimeNow();
    // Milliseconds from the start time to now.
    int64_t msSinceStart() const;

private:
    // Parses the options file into the tree (strict), setting a damaged one
    // aside.
    void readFile();

    i4_str optionsFile_;
    i4_str baseDirectory_;
    i4_str extraName_;
    i4_str programPath_;
    i4_str dataDirectory_;
    i4_time_stamp startTime_;
    bool loaded_ = false;
    // The last load found a file it could neither read nor move aside; save
    // leaves it alone.
    bool keepFile_ = false;
};

// The client's settings object: loads exactly as AppOptions does. One static
// instance (theGorbleOptions()) exists from before main until exit.
class GorbleOptions : public AppOptions
{
public:
    GorbleOptions() = default;
    void load() override;
};

// The global settings: the AppOptions built last (normally the static
// GorbleOptions), or null once it is gone.
AppOptions* theAppOptions();

// The client's static settings object.
GorbleOptions& theGorbleOptions();
