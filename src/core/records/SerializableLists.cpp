/*
 * Writes a list as its 32-bit element count followed by each element's own disk or network form.
 * The pointer type passed to the public overloads picks the policy: an LL stops at the first
 * failure, while an LLsafe is locked and carries on past elements that return false. A null file
 * or list gives false with nothing written.
 */
#include "core/records/SerializableLists.h"

#include <mutex>

#include "core/lists/LL.h"
#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"

namespace {

// Writes the count and each element until one fails.
bool writeUntilFailure(i4_file* file, LL* list, bool network) {
    if (file == nullptr || list == nullptr) return false;
    bool ok = file->write_32(list->count()) == 4;
    LLIterator it(list);
    while (ok && it.hasNext()) {
        auto* element = static_cast<Serializable*>(it.next());
        ok = network ? element->toNetwork(file) : element->toDisk(file);
    }
    if (!ok) uiPrintAndLog("ERROR: Serializable::saveList()3\n");
    return ok;
}

// Writes the count and every element under the list's lock, reporting each
// one that fails.
bool writeReportingEach(i4_file* file, LLsafe* list, bool network) {
    if (file == nullptr || list == nullptr) return false;
    // Held from the count to the last element, so that the number written still matches the
    // elements that follow.
    std::lock_guard<i4_recursive_lock> hold(list->getLock());
    bool ok = true;
    try {
        ok = file->write_32(list->count()) == 4;
        LLIterator it(list);
        while (it.hasNext()) {
            auto* element = static_cast<Serializable*>(it.next());
            if (!(network ? element->toNetwork(file) : element->toDisk(file))) {
                uiPrintAndLog(network ? "ERROR: Serializable::saveList()2\n"
                                              : "ERROR: Serializable::saveList()\n");
                ok = false;
            }
        }
    } catch (const i4_err&) {
        // An i4_err, unlike a false return, ends the loop: later elements are not written, and the
        // caller sees false instead of the exception.
        ok = false;
    }
    return ok;
}

}  // namespace

bool SerializableLists::saveList(i4_file* file, LL* list) {
    return writeUntilFailure(file, list, false);
}

bool SerializableLists::saveListNetwork(i4_file* file, LL* list) {
    return writeUntilFailure(file, list, true);
}

bool SerializableLists::saveList(i4_file* file, LLsafe* list) {
    return writeReportingEach(file, list, false);
}

bool SerializableLists::saveListNetwork(i4_file* file, LLsafe* list) {
    return writeReportingEach(file, list, true);
}
