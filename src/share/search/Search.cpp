/*
 * Holds a search tree together with the keyword split from it, and hands matching, size, wire and
 * text work down to the tree's root.
 */
#include "share/search/Search.h"

#include "share/search/SearchNode.h"

Search::Search() = default;

Search::Search(const Search& other)
    : RefCounter(other),
      root_(other.root_ ? other.root_->clone() : nullptr),
      id_(other.id_),
      requestValue_(other.requestValue_),
      ownerValue_(other.ownerValue_) {}

Search::~Search() { delete root_; }

bool Search::toNetwork(i4_file* file) { return root_ != nullptr && root_->toNetwork(file); }

bool Search::fromNetwork(i4_file* file) {
    setRoot(nullptr);
    text_ = "";
    id_ = -1;
    requestValue_ = 0;
    root_ = SearchNode::fromNetwork(file);
    return root_ != nullptr;
}

uint64_t Search::networkSize() { return root_ ? root_->netSize() : 0; }

void Search::addNode(SearchNode* node, int32_t op) {
    if (node == nullptr) return;
    // The tree grows to the left: adding a, b and c gives ((a b) c), with each operator joining
    // everything so far to the new node.
    root_ = root_ == nullptr ? node : new SN_Compound(root_, node, op);
}

const i4_str& Search::getText() {
    if (!text_.isEmpty()) return text_;
    // Expanding may delete the root itself, so the answer has to replace root_ at once; the old
    // pointer must not be used again.
    if (root_ != nullptr) root_ = root_->expand(text_);
    if (root_ == nullptr) root_ = new SN_MatchAll();
    return text_;
}

bool Search::match(const Meta* record) const { return root_ == nullptr || root_->match(record); }

std::string Search::toText() const {
    std::string text = "search( ";
    if (root_) root_->print(text);
    text += " )";
    return text;
}

void Search::setRoot(SearchNode* root) {
    if (root == root_) return;
    delete root_;
    root_ = root;
}
