#include "share/search/SearchAnswer.h"

#include "core/ids/Hash128.h"
#include "core/records/MetaTag.h"
#include "core/records/Service.h"
#include "i4min/string/i4_str.h"
#include "share/records/FileList.h"
#include "share/records/FileMeta.h"
#include "share/search/ResultCallback.h"

void answerSearchFromFiles(const FileList& files, const char* virtualDirectory, const Search* search,
                           const Hash128& target, bool askerConnected, ResultCallback& callback) {
    FileList accepted;  // shares the records of `files`
    files.copyMatching(search, accepted, 0);
    LLIterator it(accepted.list());
    while (it.hasNext()) {
        // Published tags only: local tags (and the temporary file name) stay
        // on this machine, and so does the record's local path.
        FileMeta stripped(*static_cast<FileMeta*>(it.next()));
        stripped.removeTransientTags();

        auto* entry = new Service();
        entry->assign(&stripped);
        entry->serviceId = target;
        entry->descId = stripped.getHash();

        i4_str shown(virtualDirectory);
        if (!shown.isEmpty()) shown.ensureTrailing('/');
        shown.append(stripped.getName());
        entry->setOrAddTag("path_passthrough", shown.c_str(), TAG_STRING);
        if (askerConnected) {
            const uint8_t yes = 1;
            entry->setOrAddTag("Available", &yes, TAG_BOOL);
        }
        callback.onResult(entry);
    }
    accepted.detachAll();
}
