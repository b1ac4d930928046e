// Reads a share tree from XML text (ShareTree::fromXML), as a stored tree is
// read back: the element's attributes, its hex-coded file list and its
// "Directory" children. Whatever was read is written out, read and written
// again; the two written texts must be the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/xml/XMLNode.h"
#include "core/xml/XMLParser.h"
#include "i4min/error/i4_error.h"
#include "i4min/string/i4_str.h"
#include "share/store/ShareTree.h"

namespace {

void writeTree(ShareTree& tree, i4_str& text) {
    XMLNode root("ShareTree");
    tree.toXML(&root);
    root.writeToString(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ShareTree tree;
    try {
        XMLParser parser;
        XMLNode* root = parser.parse(reinterpret_cast<const char*>(data), static_cast<int64_t>(size));
        if (root == nullptr) return 0;
        tree.fromXML(root);
    } catch (const i4_err&) {
        return 0;
    }
    (void)tree.resolveVirtualPath("/a/b\\c/");
    ShareTree* owner = nullptr;
    (void)tree.findByHashWithOwner(Hash128(), owner);

    i4_str first;
    writeTree(tree, first);
    ShareTree back;
    XMLParser parser;
    XMLNode* again = parser.parse(first.c_str());
    if (again == nullptr) std::abort();
    back.fromXML(again);
    i4_str second;
    writeTree(back, second);
    if (!(first == second)) std::abort();
    return 0;
}
