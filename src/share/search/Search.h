#pragma once
// Search: a reference-counted search expression: its keyword text and the
// tree of search nodes (SearchNode.h) that it owns. The DHT's search request
// derives from it.
//
// Keyword split (getText): when no keyword is set, the tree's first keyword
// is taken out of it: an and-chain of find-string nodes yields its first
// word as the keyword and keeps every other word as a find-string filter;
// the first word does not stay a filter. A tree that is used up becomes a
// match-all node.

#include <cstdint>
#include <string>

#include "core/ids/RefCounter.h"
#include "i4min/string/i4_str.h"

class Meta;
class SearchNode;
class i4_file;

class Search : public RefCounter {
public:
    // Empty text, no tree, id -1, values 0.
    Search();
    // Copies the id and the two values and clones the tree; not the text.
    Search(const Search& other);
    Search& operator=(const Search&) = delete;
    ~Search() override;

    // The tree's wire form; false without a tree.
    virtual bool toNetwork(i4_file* file);
    // Deletes the tree, empties the text, sets the id to -1 and the first
    // value to 0, then reads a tree; true when one was read.
    virtual bool fromNetwork(i4_file* file);
    // Bytes of the tree's wire form (0 without a tree).
    virtual uint64_t networkSize();

    // With no tree the node becomes the tree; otherwise a new compound of
    // the old tree (left), the node (right) and the operator does. Takes the
    // node; null is ignored.
    void addNode(SearchNode* node, int32_t op);
    // The keyword; when it is empty, splits it off the tree first (see
    // above). May still be empty.
    const i4_str& getText();
    void setText(const char* text) { text_ = text; }
    // The keyword as set, without splitting it off the tree.
    const i4_str& textView() const { return text_; }

    // Whether the record passes the tree (true without a tree).
    bool match(const Meta* record) const;
    // "search( " + the tree's text form + " )".
    std::string toText() const;

    // The tree (owned by the search), or null.
    SearchNode* root() const { return root_; }
    // Takes the tree; the old one is deleted.
    void setRoot(SearchNode* root);

    int32_t getId() const { return id_; }
    void setId(int32_t id) { id_ = id; }
    // Two values a caller keeps with the search; copies take both. Reading
    // a request from the network resets the request value with the id and
    // leaves the owner value alone.
    uint32_t getRequestValue() const { return requestValue_; }
    void setRequestValue(uint32_t v) { requestValue_ = v; }
    uint32_t getOwnerValue() const { return ownerValue_; }
    void setOwnerValue(uint32_t v) { ownerValue_ = v; }

private:
    i4_str text_;
    SearchNode* root_ = nullptr;
    int32_t id_ = -1;
    uint32_t requestValue_ = 0;
    uint32_t ownerValue_ = 0;
};
