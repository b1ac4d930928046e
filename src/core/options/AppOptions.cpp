#include "core/options/AppOptions.h"

#include <cstdio>
#include <string>

#include "core/ui/AppUI.h"
#include "core/xml/XMLParser.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/file/i4_safe_file.h"

namespace {

constexpr const char* kFileName = "pref.xml";
constexpr const char* kVerboseKey = "enableVerbose";

// Longest part of a parse error quoted in the warning line.
constexpr size_t kReasonLimit = 120;

AppOptions* globalOptions = nullptr;

// The parse error as it may stand inside one line: control bytes become
// '?', and the text is cut.
std::string oneLine(const char* text)
{
    std::string line;
    for (const char* p = text; *p && line.size() < kReasonLimit; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        line += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
    }
    return line;
}

// A warning of the settings loader: to the user interface (printed and
// logged) when there is one; before it exists, to standard error.
void warn(const std::string& line)
{
    if (AppUI* ui = theAppUI()) {
        ui->printAndLog("%s", line.c_str());
    } else {
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
}

} // namespace

AppOptions::AppOptions() : XMLNode("AppOptions")
{
    i4_get_time(startTime_);
    globalOptions = this;
}

AppOptions::~AppOptions()
{
    if (!baseDirectory_.isEmpty()) i4_chdir(baseDirectory_.c_str());
    // Cleared whatever the directory change did, so the pointer never dangles.
    if (globalOptions == this) globalOptions = nullptr;
}

bool AppOptions::setDataDirectory(const char* path, bool create)
{
    bool inside = path && *path && i4_chdir(path);
    if (!inside && create && path && *path) {
        i4_mkdir(path);
        inside = i4_chdir(path);
    }
    i4_str cwd;
    i4_get_current_dir(cwd);
    cwd.stripTrailing('/');
    dataDirectory_ = cwd;
    return inside;
}

void AppOptions::setBaseDirectory(LL* args, const char* name)
{
    if (args) {
        i4_str* program = static_cast<i4_str*>(args->getAt(0));
        programPath_ = program ? program->c_str() : "";
        i4_str cwd;
        if (!i4_get_current_dir(cwd) || cwd.isEmpty()) cwd = ".";
        cwd.stripLeading('"');
        cwd.stripTrailing('/');
        dataDirectory_ = cwd;
    }
    baseDirectory_ = dataDirectory_;
    extraName_ = name ? name : "";
}

void AppOptions::setOptionsFilePath(const char* path)
{
    optionsFile_ = path ? path : "";
}

void AppOptions::deleteOptionsFiles()
{
    std::string path = std::string(dataDirectory_.c_str()) + "/" + kFileName;
    i4_unlink(path.c_str());
    i4_unlink((path + ".bak").c_str());
}

void AppOptions::load()
{
    deleteChildren();
    if (optionsFile_.isEmpty()) optionsFile_ = (std::string(dataDirectory_.c_str()) + "/" + kFileName).c_str();
    readFile();

    int32_t verbose = 0;
    if (getChildInt(kVerboseKey, verbose)) {
        if (AppUI* ui = theAppUI()) ui->setVerbose(verbose != 0);
    }
    loaded_ = true;
}

void AppOptions::readFile()
{
    const char* path = optionsFile_.c_str();
    keepFile_ = false;
    i4_file* file = i4_open(path, I4_READ);
    if (!file) {
        i4_file_status_struct status;
        if (i4_get_status(path, status)) {
            // There but unreadable: run on defaults, and leave it alone.
            keepFile_ = true;
            warn("Warning: cannot read the settings file " + std::string(path) +
                 "; using the default settings and leaving the file as it is.\n");
        }
        return;
    }

    std::string error;
    try {
        // Strict: a truncated or damaged file must not pass for a short one.
        XMLParser parser;
        parser.setStrict(true);
        parser.parseFile(file, this);
    } catch (const i4_err& e) {
        error = oneLine(e.message());
        if (error.empty()) error = "parse error";
    }
    delete file;
    if (error.empty()) return;

    deleteChildren();
    std::string aside = std::string(path) + ".bad";
    if (i4_move_file(path, aside.c_str()) == 0) {
        warn("Warning: the settings file " + std::string(path) + " is damaged (" + error +
             "); it was kept as " + aside + " and the default settings are used.\n");
    } else {
        keepFile_ = true;
        warn("Warning: the settings file " + std::string(path) + " is damaged (" + error +
             "); using the default settings and leaving the file as it is.\n");
    }
}

bool AppOptions::save()
{
    if (optionsFile_.isEmpty() || keepFile_) return false;
    // Only a complete file, on the disk, replaces the old one; the settings
    // keep no ".bak" copy.
    i4_safe_file file(optionsFile_.c_str(), I4_WRITE | I4_TRUNCATE, i4_safe_backup::none);
    if (!file.isOpen()) return false;
    if (AppUI* ui = theAppUI()) setChildInt(kVerboseKey, ui->isVerbose() ? 1 : 0);
    if (!write(&file, "")) file.discard();
    return file.close();
}

void AppOptions::setStartTimeNow()
{
    i4_get_time(startTime_);
}

int64_t AppOptions::msSinceStart() const
{
    i4_time_stamp now;
    i4_get_time(now);
    return i4_time_diff_ms(now, startTime_);
}

void GorbleOptions::load()
{
    AppOptions::load();
}

namespace {
// The client's settings, built before main and destroyed at exit.
GorbleOptions gorbleOptions;
} // namespace

AppOptions* theAppOptions()
{
    return globalOptions;
}

GorbleOptions& theGorbleOptions()
{
    return gorbleOptions;
}
