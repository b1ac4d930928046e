/*
 * Implements the search tree: reading it from the wire, writing it back, matching it against a
 * record's tags and splitting a keyword off it. Compound nodes own their two children and pass
 * work down to them, while the leaf nodes hold the texts and numbers that are compared. Reading
 * goes through one recursive function whose field order mirrors the toNetwork methods, so the two
 * must change together. Splitting rebuilds the tree in place: a node may delete itself and answer
 * another in its stead, so a caller must store the answer over its old pointer.
 */
#include "share/search/SearchNode.h"

#include <memory>

#include "core/records/Meta.h"
#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"
#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/string/i4_text.h"

namespace {

// The operator characters of the text form, for operators 0 to 3.
constexpr char kOperatorChars[] = "&|!x";

MetaTag* tagAt(LLIterator& it) { return static_cast<MetaTag*>(it.next()); }

LLIterator tagsOf(const Meta* record) { return LLIterator(const_cast<LL&>(record->tags())); }

// Whether a string value contains an (already lower-case) text, ASCII case
// folded on the value's side. An empty value contains nothing; an empty
// text is contained in every other value.
bool contains(const char* value, const i4_str& lowerText) {
    if (value == nullptr || value[0] == '\0') return false;
    if (lowerText.isEmpty()) return true;
    return i4_stristr_lower(value, lowerText.c_str()) != nullptr;
}

const char* stringValue(MetaTag* tag) {
    // The type check has to come before the cast, which is unchecked; the null for other types
    // counts as no match in contains.
    if (tag->getType() != TAG_STRING) return nullptr;
    return static_cast<MetaTagString*>(tag)->text();
}

i4_str lowered(const char* text) {
    i4_str s(text);
    s.toLower();
    return s;
}

bool writeString(i4_file* file, const i4_str& s) {
    s.writeTo(file);  // raises on a failed write or an over-long text
    // The constant true lets the call stand in an && chain; a failure travels as an exception that
    // the toNetwork methods turn into false.
    return true;
}

}  // namespace

// --- SearchNode ---------------------------------------------------------------

SearchNode::~SearchNode() = default;

// Leaving the keyword untouched tells an and-node above that this side gave no word, so it goes on
// to its right child.
SearchNode* SearchNode::expand(i4_str&) { return this; }

void SearchNode::setOperand(const void*) {}

SearchNode* SearchNode::fromNetwork(i4_file* file) {
    if (file == nullptr) return nullptr;
    // Short reads raise from any depth and end here as null. The file is not rewound, so the bytes
    // read up to then stay consumed.
    try {
        return readNode(file, 1);
    } catch (const i4_err&) {
        return nullptr;
    }
}

SearchNode* SearchNode::readNode(i4_file* file, int level) {
    // Checked before a byte is read, which bounds the recursion: a node at level 64 is read, a
    // child at level 65 is refused, and that null makes the compounds above it fail too.
    if (level > kMaxDepth) return nullptr;
    switch (file->read_8()) {
        case kCompound: {
            // The operator is not checked here; an unknown one still gives a tree, and match
            // answers false for it.
            const int32_t op = file->read_8();
            // The smart pointer frees the left subtree when the right one comes back null or
            // raises.
            std::unique_ptr<SearchNode> left(readNode(file, level + 1));
            if (!left) return nullptr;
            std::unique_ptr<SearchNode> right(readNode(file, level + 1));
            if (!right) return nullptr;
            return new SN_Compound(left.release(), right.release(), op);
        }
        case kFindStr: {
            auto node = std::make_unique<SN_FindStr>();
            node->text_ = i4_str(file, kMaxReadText);
            // contains folds case on the tag value's side alone, so a received text must be
            // lowered here or its capitals could not match.
            node->text_.toLower();
            return node.release();
        }
        case kStrTagCompare: {
            auto node = std::make_unique<SN_StrTagCompare>();
            node->value_ = i4_str(file, kMaxReadText);
            node->value_.toLower();
            node->tagName_ = i4_str(file);
            return node.release();
        }
        case kIntTagCompare: {
            auto node = std::make_unique<SN_IntTagCompare>();
            // The cast brings the sign back: -1 is sent as 0xFFFFFFFF and reads as -1 again.
            node->value_ = static_cast<int32_t>(file->read_32());
            node->comparison_ = file->read_8();
            node->tagName_ = i4_str(file);
            return node.release();
        }
        case kMatchAll:
            return new SN_MatchAll();
        default:
            return nullptr;
    }
}

// --- SN_Compound --------------------------------------------------------------

SN_Compound::SN_Compound(SearchNode* left, SearchNode* right, int32_t op)
    : SearchNode(kCompound), left_(left), right_(right), op_(op) {}

SN_Compound::~SN_Compound() {
    delete left_;
    delete right_;
}

SearchNode* SN_Compound::clone() const {
    return new SN_Compound(left_ ? left_->clone() : nullptr, right_ ? right_->clone() : nullptr, op_);
}

bool SN_Compound::match(const Meta* record) const {
    // A missing child makes the node false whatever the operator, and a parent that negates this
    // side turns that into true.
    if (left_ == nullptr || right_ == nullptr) return false;
    switch (op_) {
        case SEARCH_AND: return left_->match(record) && right_->match(record);
        case SEARCH_OR: return left_->match(record) || right_->match(record);
        case SEARCH_AND_NOT: return left_->match(record) && !right_->match(record);
        case SEARCH_XOR: {
            const bool l = left_->match(record);
            const bool r = right_->match(record);
            return l != r;
        }
        case SEARCH_NOT_AND: return !left_->match(record) && right_->match(record);
        default:
            uiPrintAndLog("Unknown Operation in Search");
            return false;
    }
}

SearchNode* SN_Compound::expand(i4_str& keyword) {
    // Taking a word out is sound for "and" alone. With a | b, looking up a as the keyword would
    // lose the records that hold just b.
    if (op_ != SEARCH_AND) return this;
    if (left_ != nullptr) left_ = left_->expand(keyword);
    // The left side is used up, so the right child takes this node's place. It is released first
    // because the destructor would otherwise delete it. Example: "red" and size>5 gives the
    // keyword red and leaves the size compare as the tree.
    if (left_ == nullptr) {
        SearchNode* rest = releaseRight();
        delete this;
        return rest;
    }
    // One keyword is enough. Expanding the right side as well would overwrite it with another
    // word, and the first would be lost as a condition.
    if (!keyword.isEmpty()) return this;
    if (right_ != nullptr) right_ = right_->expand(keyword);
    if (right_ == nullptr) {
        SearchNode* rest = releaseLeft();
        delete this;
        return rest;
    }
    return this;
}

bool SN_Compound::toNetwork(i4_file* file) const {
    if (file == nullptr || left_ == nullptr || right_ == nullptr) return false;
    try {
        if (file->write_8(kCompound) != 1) return false;
        // One byte is kept of the operator, so -1 goes out as 255.
        if (file->write_8(static_cast<uint8_t>(op_ & 0xFF)) != 1) return false;
    } catch (const i4_err&) {
        return false;
    }
    // The type and operator are already written at this point, so a false from a child leaves part
    // of a tree in the file.
    return left_->toNetwork(file) && right_->toNetwork(file);
}

uint64_t SN_Compound::netSize() const {
    // The 2 counts the type byte and the operator byte.
    return 2 + (left_ ? left_->netSize() : 0) + (right_ ? right_->netSize() : 0);
}

uint32_t SN_Compound::cost() const {
    return (left_ ? left_->cost() : 0) + (right_ ? right_->cost() : 0);
}

void SN_Compound::print(std::string& out) const {
    out += " ( ";
    if (left_) left_->print(out);
    out += ' ';
    // Operator 4 and unknown ones have no character and leave two spaces, so the text form does
    // not tell them apart. For a and b joined by operator 0 the result is " ( a & b ) ".
    if (op_ >= 0 && op_ < 4) out += kOperatorChars[op_];
    out += ' ';
    if (right_) right_->print(out);
    out += " ) ";
}

void SN_Compound::setLeft(SearchNode* node) {
    // Setting the child already held must do nothing; otherwise it would be deleted and then
    // stored.
    if (node == left_) return;
    delete left_;
    left_ = node;
}

void SN_Compound::setRight(SearchNode* node) {
    if (node == right_) return;
    delete right_;
    right_ = node;
}

SearchNode* SN_Compound::releaseLeft() {
    SearchNode* node = left_;
    // Clearing the pointer passes ownership to the caller, since the destructor deletes whatever
    // is still held.
    left_ = nullptr;
    return node;
}

SearchNode* SN_Compound::releaseRight() {
    SearchNode* node = right_;
    right_ = nullptr;
    return node;
}

// --- SN_FindStr ---------------------------------------------------------------

SN_FindStr::SN_FindStr(const char* text) : SearchNode(kFindStr), text_(lowered(text)) {}

SearchNode* SN_FindStr::clone() const { return new SN_FindStr(text_.c_str()); }

bool SN_FindStr::match(const Meta* record) const {
    if (record == nullptr) return false;
    LLIterator it = tagsOf(record);
    while (it.hasNext()) {
        // The whole text, spaces included, must occur within one tag's value. After expand the
        // words are separate nodes, so they may be found in different tags.
        if (contains(stringValue(tagAt(it)), text_)) return true;
    }
    return false;
}

SearchNode* SN_FindStr::expand(i4_str& keyword) {
    // The token reader leaves the buffer as it was when only spaces remain,
    // so a text ending in spaces repeats its last word as a filter.
    char token[256] = "";
    const char* text = text_.c_str();
    int64_t next = i4_get_token(text, " ", 0, token, sizeof token);
    // The first word goes to the keyword and gets no node, so a text of one word leaves a null
    // result and the caller drops this node.
    keyword = token;
    SearchNode* result = nullptr;
    while (next > 0) {
        next = i4_get_token(text, " ", next, token, sizeof token);
        SearchNode* word = new SN_FindStr(token);
        // New words go on the left: "red blue green" gives the keyword red and the tree green &
        // blue.
        result = result == nullptr ? word : new SN_Compound(word, result, SEARCH_AND);
    }
    // The text pointer refers to this node's own string, so the deletion has to wait until the
    // loop has finished.
    delete this;
    return result;
}

bool SN_FindStr::toNetwork(i4_file* file) const {
    if (file == nullptr) return false;
    try {
        return file->write_8(kFindStr) == 1 && writeString(file, text_);
    } catch (const i4_err&) {
        return false;
    }
}

// One type byte and two length bytes come before the text, so "abc" takes 6 bytes.
uint64_t SN_FindStr::netSize() const { return 3 + static_cast<uint64_t>(text_.length()); }

void SN_FindStr::setOperand(const void* operand) {
    text_ = lowered(static_cast<const char*>(operand));
}

void SN_FindStr::print(std::string& out) const { out += text_.c_str(); }

// --- SN_StrTagCompare -----------------------------------------------------------

SN_StrTagCompare::SN_StrTagCompare(const char* tagName, const char* value)
    : SearchNode(kStrTagCompare), value_(lowered(value)), tagName_(tagName) {}

SearchNode* SN_StrTagCompare::clone() const {
    return new SN_StrTagCompare(tagName_.c_str(), value_.c_str());
}

bool SN_StrTagCompare::match(const Meta* record) const {
    if (record == nullptr) return false;
    LLIterator it = tagsOf(record);
    while (it.hasNext()) {
        MetaTag* tag = tagAt(it);
        // A tag that fails does not end the search, so when a name occurs more than once, one
        // fitting value is enough.
        if (tag->nameIs(tagName_.c_str()) && contains(stringValue(tag), value_)) return true;
    }
    return false;
}

bool SN_StrTagCompare::toNetwork(i4_file* file) const {
    if (file == nullptr) return false;
    try {
        // The value goes before the tag name, the order in which readNode takes them.
        return file->write_8(kStrTagCompare) == 1 && writeString(file, value_) &&
               writeString(file, tagName_);
    } catch (const i4_err&) {
        return false;
    }
}

uint64_t SN_StrTagCompare::netSize() const {
    // The 5 is the type byte plus two length fields of two bytes.
    return 5 + static_cast<uint64_t>(value_.length()) + static_cast<uint64_t>(tagName_.length());
}

void SN_StrTagCompare::setOperand(const void* operand) {
    value_ = lowered(static_cast<const char*>(operand));
}

void SN_StrTagCompare::print(std::string& out) const {
    out += tagName_.c_str();
    out += '=';
    out += value_.c_str();
}

// --- SN_IntTagCompare -----------------------------------------------------------

SN_IntTagCompare::SN_IntTagCompare(const char* tagName, int32_t value, int32_t comparison)
    : SearchNode(kIntTagCompare), value_(value), tagName_(tagName), comparison_(comparison) {}

SearchNode* SN_IntTagCompare::clone() const {
    return new SN_IntTagCompare(tagName_.c_str(), value_, comparison_);
}

const char* SN_IntTagCompare::comparisonText(int32_t comparison) {
    switch (comparison) {
        case SEARCH_EQUAL: return "=";
        case SEARCH_GREATER: return ">";
        case SEARCH_LESS: return "<";
        case SEARCH_GREATER_EQUAL: return ">=";
        case SEARCH_LESS_EQUAL: return "<=";
        case SEARCH_NOT_EQUAL: return "!=";
        default: return "ER";
    }
}

bool SN_IntTagCompare::match(const Meta* record) const {
    if (record == nullptr) return false;
    LLIterator it = tagsOf(record);
    while (it.hasNext()) {
        MetaTag* tag = tagAt(it);
        // A tag with the right name but another type is passed over. A record without a fitting
        // integer tag therefore gives false even for SEARCH_NOT_EQUAL.
        if (tag->getType() != TAG_INT || !tag->nameIs(tagName_.c_str())) continue;
        const int32_t v = static_cast<MetaTagInt*>(tag)->value();
        bool satisfied;
        switch (comparison_) {
            case SEARCH_EQUAL: satisfied = v == value_; break;
            case SEARCH_GREATER: satisfied = v > value_; break;
            case SEARCH_LESS: satisfied = v < value_; break;
            case SEARCH_GREATER_EQUAL: satisfied = v >= value_; break;
            case SEARCH_LESS_EQUAL: satisfied = v <= value_; break;
            case SEARCH_NOT_EQUAL: satisfied = v != value_; break;
            default:
                uiPrintAndLog("Unknown Operation in SN_IntTagCompare");
                // This continues the tag loop, not the switch, and so skips the test of satisfied,
                // which has no value on this path.
                continue;
        }
        if (satisfied) return true;
    }
    return false;
}

bool SN_IntTagCompare::toNetwork(i4_file* file) const {
    if (file == nullptr) return false;
    try {
        return file->write_8(kIntTagCompare) == 1 &&
               file->write_32(static_cast<uint32_t>(value_)) == 4 &&
               file->write_8(static_cast<uint8_t>(comparison_ & 0xFF)) == 1 &&
               writeString(file, tagName_);
    } catch (const i4_err&) {
        return false;
    }
}

// The 8 is the type byte, four value bytes, the comparison byte and two length bytes; the name
// "size" makes it 12.
uint64_t SN_IntTagCompare::netSize() const { return 8 + static_cast<uint64_t>(tagName_.length()); }

void SN_IntTagCompare::setOperand(const void* operand) {
    // A null operand keeps the old value.
    if (operand != nullptr) value_ = *static_cast<const int32_t*>(operand);
}

void SN_IntTagCompare::print(std::string& out) const {
    out += tagName_.c_str();
    out += comparisonText(comparison_);
    out += std::to_string(value_);
}

// --- SN_MatchAll ----------------------------------------------------------------

SearchNode* SN_MatchAll::clone() const { return new SN_MatchAll(); }

// The record is not looked at, so null passes here, unlike in the other leaf nodes.
bool SN_MatchAll::match(const Meta*) const { return true; }

bool SN_MatchAll::toNetwork(i4_file* file) const {
    if (file == nullptr) return false;
    try {
        // The type byte is the whole node, which is why readNode takes no fields for it.
        return file->write_8(kMatchAll) == 1;
    } catch (const i4_err&) {
        return false;
    }
}

void SN_MatchAll::print(std::string& out) const { out += "*wendrel*"; }
