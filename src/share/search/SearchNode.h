#pragma once
// SearchNode and its five kinds: the tree of a search expression, matched
// against tagged records, sent inside DHT search requests and split so that
// its first keyword becomes the word the DHT looks up.
//
// Wire form of a node (little-endian; strings as u16 length + bytes):
//   type 0 compound:       u8 operator, left node, right node
//   type 1 find string:    text
//   type 2 string compare: value, tag name
//   type 3 int compare:    u32 value, u8 comparison, tag name
//   type 4 match all:      nothing
// A received text or compared value keeps at most 200 bytes and is
// lower-cased; tag names are kept whole. A tree deeper than kMaxDepth levels,
// a type of 5 or more, or a short read reads as no tree.
//
// Matching: a string tag (type code 2) contains a node text when its value,
// ASCII-lower-cased, holds the text; an empty value contains nothing, an
// empty text is contained in every non-empty value. Tag names compare
// exactly.

#include <cstdint>
#include <string>

#include "i4min/string/i4_str.h"

class Meta;
class i4_file;

// Operators of SN_Compound (L left, R right).
enum SearchOperator : int32_t {
    SEARCH_AND = 0,      // L and R
    SEARCH_OR = 1,       // L or R
    SEARCH_AND_NOT = 2,  // L and not R
    SEARCH_XOR = 3,      // L xor R
    SEARCH_NOT_AND = 4,  // not L and R
};

// Comparisons of SN_IntTagCompare (tag value on the left, signed).
enum SearchComparison : int32_t {
    SEARCH_EQUAL = 0,
    SEARCH_GREATER = 1,
    SEARCH_LESS = 2,
    SEARCH_GREATER_EQUAL = 3,
    SEARCH_LESS_EQUAL = 4,
    SEARCH_NOT_EQUAL = 5,
};

class SearchNode {
public:
    enum Type : uint32_t {
        kCompound = 0,
        kFindStr = 1,
        kStrTagCompare = 2,
        kIntTagCompare = 3,
        kMatchAll = 4,
    };
    // Deepest tree read from the wire (the root is level 1).
    static constexpr int kMaxDepth = 64;
    // Longest text or compared value kept when read.
    static constexpr int64_t kMaxReadText = 200;

    explicit SearchNode(uint32_t type) : type_(type) {}
    virtual ~SearchNode();
    SearchNode(const SearchNode&) = delete;
    SearchNode& operator=(const SearchNode&) = delete;

    // A deep, independent copy.
    virtual SearchNode* clone() const = 0;
    // Whether the record passes this node; false for a null record.
    virtual bool match(const Meta* record) const = 0;
    // Splits the first keyword off into keyword; answers the node that takes
    // this one's place (itself by default), or null when nothing is left.
    // Nodes it drops are deleted (this one included).
    virtual SearchNode* expand(i4_str& keyword);
    // Writes the type byte and the fields; false when a write fails or a
    // compound lacks a child.
    virtual bool toNetwork(i4_file* file) const = 0;
    // Bytes toNetwork writes.
    virtual uint64_t netSize() const = 0;
    // Sets the node's operand (a text for the string kinds, a pointer to an
    // int32_t for the integer compare); nothing by default.
    virtual void setOperand(const void* operand);
    virtual uint32_t cost() const = 0;
    // Appends the text form.
    virtual void print(std::string& out) const = 0;

    // Reads one tree; null for a type of 5 or more, a short read, a compound
    // missing a child, or a tree deeper than kMaxDepth.
    static SearchNode* fromNetwork(i4_file* file);

    uint32_t type() const { return type_; }

protected:
    // Reads one node at the given level (the root is 1); raises i4_err on a
    // short read, null for a bad type or depth.
    static SearchNode* readNode(i4_file* file, int level);

private:
    uint32_t type_;
};

class SN_Compound : public SearchNode {
public:
    // Takes both children (either may be null until set).
    SN_Compound(SearchNode* left, SearchNode* right, int32_t op);
    ~SN_Compound() override;

    SearchNode* clone() const override;
    // and, or, and-not and not-and short-circuit; xor evaluates both. An
    // unknown operator prints "Unknown Operation in Search" and gives false.
    bool match(const Meta* record) const override;
    // Only an and-node splits (see the Search class for the whole rule).
    SearchNode* expand(i4_str& keyword) override;
    bool toNetwork(i4_file* file) const override;
    uint64_t netSize() const override;
    uint32_t cost() const override;
    // " ( " left " " op " " right " ) ", op one of "&|!x" (none for others).
    void print(std::string& out) const override;

    SearchNode* left() const { return left_; }
    SearchNode* right() const { return right_; }
    int32_t op() const { return op_; }
    // Take a child (the old one is deleted); release hands it back.
    void setLeft(SearchNode* node);
    void setRight(SearchNode* node);
    SearchNode* releaseLeft();
    SearchNode* releaseRight();
    void setOp(int32_t op) { op_ = op; }

private:
    friend class SearchNode;
    SearchNode* left_;
    SearchNode* right_;
    int32_t op_;
};

class SN_FindStr : public SearchNode {
public:
    // The text is kept in lower case.
    explicit SN_FindStr(const char* text = "");

    SearchNode* clone() const override;
    // Any string tag contains the text.
    bool match(const Meta* record) const override;
    // The text's words, split at spaces: the first becomes the keyword, the
    // others an and-chain of new find-string nodes (the newest on the left),
    // which answers in this node's place; this node is deleted.
    SearchNode* expand(i4_str& keyword) override;
    bool toNetwork(i4_file* file) const override;
    uint64_t netSize() const override;
    // A NUL-terminated text, lower-cased.
    void setOperand(const void* operand) override;
    uint32_t cost() const override { return 10; }
    void print(std::string& out) const override;

    const i4_str& text() const { return text_; }

private:
    friend class SearchNode;
    i4_str text_;
};

class SN_StrTagCompare : public SearchNode {
public:
    // The value is kept in lower case, the tag name as given.
    SN_StrTagCompare(const char* tagName = "", const char* value = "");

    SearchNode* clone() const override;
    // A string tag of exactly that name contains the value.
    bool match(const Meta* record) const override;
    bool toNetwork(i4_file* file) const override;
    uint64_t netSize() const override;
    // A NUL-terminated value, lower-cased.
    void setOperand(const void* operand) override;
    uint32_t cost() const override { return 3; }
    // name "=" value
    void print(std::string& out) const override;

    const i4_str& value() const { return value_; }
    const i4_str& tagName() const { return tagName_; }

private:
    friend class SearchNode;
    i4_str value_;
    i4_str tagName_;
};

class SN_IntTagCompare : public SearchNode {
public:
    SN_IntTagCompare(const char* tagName = "", int32_t value = 0,
                     int32_t comparison = SEARCH_EQUAL);

    SearchNode* clone() const override;
    // The first 32-bit integer tag (type code 3) of exactly that name whose
    // value satisfies the comparison gives true. An unknown comparison
    // prints "Unknown Operation in SN_IntTagCompare" for each such tag.
    bool match(const Meta* record) const override;
    bool toNetwork(i4_file* file) const override;
    uint64_t netSize() const override;
    // A pointer to an int32_t.
    void setOperand(const void* operand) override;
    uint32_t cost() const override { return 1; }
    // name, comparison text ("=", ">", "<", ">=", "<=", "!=", else "ER"),
    // value as "%d"
    void print(std::string& out) const override;

    // The text of a comparison code.
    static const char* comparisonText(int32_t comparison);

    int32_t value() const { return value_; }
    const i4_str& tagName() const { return tagName_; }
    int32_t comparison() const { return comparison_; }

private:
    friend class SearchNode;
    int32_t value_;
    i4_str tagName_;
    int32_t comparison_;
};

class SN_MatchAll : public SearchNode {
public:
    SN_MatchAll() : SearchNode(kMatchAll) {}

    SearchNode* clone() const override;
    // true (also for a null record).
    bool match(const Meta* record) const override;
    bool toNetwork(i4_file* file) const override;
    uint64_t netSize() const override { return 1; }
    uint32_t cost() const override { return 0; }
    // "*wendrel*"
    void print(std::string& out) const override;
};
