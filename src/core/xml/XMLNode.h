#pragma once
// The XML tree: elements with a name, one text value, attributes and child
// elements, with typed accessors for the children that hold settings.
//
// Element and attribute names are matched without regard to ASCII case by
// every lookup except collectChildren(), which compares exactly.
//
// The parser that builds a tree from text is XMLParser (XMLParser.h); the
// writer (write(), writeToString()) prints it back in the form the parser
// reads into the same tree.

#include <cstdint>

#include "core/lists/LL.h"
#include "i4min/string/i4_str.h"

class i4_file;
class Serializable;

// One attribute; the value is held decoded (entities replaced).
class XMLAttr
{
public:
    XMLAttr(const char* name, const char* value);
    virtual ~XMLAttr();

    const char* getName() const { return name.c_str(); }
    const char* getValue() const { return value.c_str(); }

    i4_str name;
    i4_str value;
};

class XMLNode
{
public:
    // An element with the name (null gives ""), no value, attributes or
    // children. A non-null parent appends the new element to its children
    // and owns it from then on.
    explicit XMLNode(const char* name = "", XMLNode* parent = nullptr);
    // A parentless element holding a text value.
    XMLNode(const char* name, const char* value);
    // Deep copy of name, value, attributes and children; the copy has no
    // parent.
    XMLNode(const XMLNode& other);
    // assign(other).
    XMLNode& operator=(const XMLNode& other);
    // Unlinks the element from its parent, then deletes its children and
    // attributes.
    virtual ~XMLNode();

    // --- the element itself
    const char* getName() const { return name_.c_str(); }
    void setName(const char* name);
    // The text value, "" when there is none.
    const char* getValue() const { return value_.c_str(); }
    void setValue(const char* value);
    XMLNode* getParent() const { return parent_; }
    // Number of ancestors (0 for a root).
    int depth() const;

    // --- whole-tree operations
    // Replaces this element's children and attributes by deep copies of the
    // other's, and takes its name and value; the parent stays.
    void assign(const XMLNode& other);
    // Adds deep copies of the other's children and sets each of its
    // attributes here (replacing the value of a same-named one).
    void merge(const XMLNode& other);
    // Deletes this element's children and attributes, then moves the
    // other's name, value (both left empty there), attributes and children
    // here. Does nothing when the other is this element or lies inside it.
    void adopt(XMLNode& other);
    // Deletes children and attributes and empties the value; the name stays.
    void clear();
    // Deletes the children only.
    void deleteChildren();

    // --- children
    uint32_t childCount() const { return children_.count(); }
    // Child by position, or null.
    XMLNode* getChildAt(int64_t index) const;
    // First child with the name (case-insensitive), or null; null for a null
    // name.
    XMLNode* findChild(const char* name) const;
    // First child whose name matches (any child for an empty or null child
    // name) and whose attribute attrName has the value attrValue (both
    // case-insensitive). A child without the attribute never matches.
    XMLNode* findChildWithAttr(const char* childName, const char* attrName,
                               const char* attrValue) const;
    // Appends to `out` every child (XMLNode*) whose name is exactly `name`.
    void collectChildren(const char* name, LL& out) const;
    // Makes `child` the last child of this element, taking ownership; a child
    // of another element is unlinked from there first. This element itself
    // or one of its ancestors is refused.
    void appendChild(XMLNode* child);
    // Unlinks a child without deleting it; it becomes parentless and the
    // caller owns it. False when it is not a child of this element.
    bool detachChild(XMLNode* child);

    // Follows findChild() for each of the `count` names (const char*) in
    // turn, skipping null names; null when the node is null or a step is
    // missing.
    static XMLNode* findPath(XMLNode* node, int count, ...);
    // The same, creating each missing child. With a null node it first makes
    // a new parentless element named "root" (the caller owns it). Returns the
    // last element.
    static XMLNode* createPath(XMLNode* node, int count, ...);

    // --- attributes
    uint32_t attrCount() const { return attributes_.count(); }
    XMLAttr* getAttrAt(int64_t index) const;
    XMLAttr* findAttr(const char* name) const;
    // Copies the attribute's value into `out`; false when there is no such
    // attribute, or (static form) when the node is null.
    bool getAttr(const char* name, i4_str& out) const;
    static bool getAttr(const XMLNode* node, const char* name, i4_str& out);
    // Replaces the value of the attribute of that name, or appends a new one.
    void setAttr(const char* name, const char* value);

    // --- typed child accessors. A null name does nothing and reads answer
    // false. A read that answers false leaves its output untouched, so the
    // caller's preset value is the default. A write creates the child (at
    // the end) when it is missing and never reorders children.

    // Decimal, as "%d" reads it (leading blanks, optional sign, digits up to
    // the first non-digit: "12abc" gives 12). Values past the 32-bit range
    // are clamped to it. False when the child is missing or holds no number.
    bool getChildInt(const char* name, int32_t& out) const;
    // The child's text, or null when the child is missing.
    const char* getChildValue(const char* name) const;
    // A decimal floating-point number, as "%f" reads it.
    bool getChildFloat(const char* name, float& out) const;
    // Hexadecimal digits of either case (an optional "0x" is allowed).
    bool getChildHex64(const char* name, uint64_t& out) const;
    // assign()s the child's first element into `out`; false when the child
    // or its first element is missing.
    bool getChildTree(const char* name, XMLNode& out) const;
    // The child's first element; false when missing.
    bool getChildFirst(const char* name, XMLNode*& out) const;

    void setChildInt(const char* name, int32_t value);
    void setChildValue(const char* name, const char* value);
    // Written with "%.20f".
    void setChildFloat(const char* name, float value);
    // Written as lower-case hexadecimal digits without leading zeros, which
    // getChildHex64 reads back.
    void setChildHex64(const char* name, uint64_t value);
    // Creates the child when missing, then a new element inside it named
    // like `tree`, and assigns `tree` to it; returns the new element (null
    // for a null name).
    XMLNode* setChildTree(const char* name, const XMLNode& tree);

    // --- records as hexadecimal text (two upper-case digits per byte)

    // Writes the record's network form into memory and stores it as hex
    // text in the named child. When the record fails to write, the child is
    // left as it was and the answer is false.
    bool setChildHexFromFile(const char* name, Serializable* record);
    // Reads the record's network form from the named child's hex text.
    // A missing child reads nothing and answers true (the record keeps its
    // state). Text that is empty, of odd length or holds anything but hex
    // digits (either case) is refused before the record sees a byte: the
    // answer is false and the record keeps its state. Otherwise the answer
    // is the record's fromNetwork() (false also when it raises i4_err). A
    // null name or record answers false.
    bool getChildHexToFile(const char* name, Serializable* record) const;

    // Sets this element's value to the rest of the stream (from its position
    // to its end) as hex text. False when a read raises i4_err (the value is
    // then left as it was).
    bool setValueHexFromFile(i4_file* stream);
    // Decodes this element's value and writes the bytes to the stream. The
    // value must be made only of pairs of hex digits (either case); anything
    // else writes nothing and answers false. An empty value writes nothing
    // and answers true. False as well when the stream takes fewer bytes.
    bool writeValueHexToFile(i4_file* stream) const;

    // --- writing (two-space indentation, escaped values; see XMLWriter.h)

    // Prints the element and its subtree, each line starting with `indent`
    // plus two spaces per level. True when every byte was written; a tree
    // nested deeper than the parser reads back (XMLParser::kMaxDepth) writes
    // nothing and answers false.
    bool write(i4_file* stream, const char* indent = "") const;
    // The same text into `out`; false, with `out` empty, for a tree nested
    // too deeply.
    bool writeToString(i4_str& out, const char* indent = "") const;

private:
    friend class XMLParser;
    friend class XMLChildIterator;
    friend class XMLWriter;

    // Deep copies of the other's attributes and children, appended here.
    void copyContentFrom(const XMLNode& other);
    void deleteAttributes();
    // True when `ancestor` is this element or one of its ancestors.
    bool isInside(const XMLNode* ancestor) const;
    XMLNode* findOrCreateChild(const char* name);

    i4_str value_;
    i4_str name_;
    XMLNode* parent_ = nullptr;
    LL children_;    // XMLNode*, owned, in document order
    LL attributes_;  // XMLAttr*, owned, in document order
};

// Walks the children of an element whose name matches a filter (all of them
// for an empty or null filter), in document order.
class XMLChildIterator
{
public:
    XMLChildIterator(const XMLNode* node, const char* name = nullptr);

    bool hasNext();
    // The next matching child, or null when none is left.
    XMLNode* next();

private:
    LLIterator it_;
    i4_str filter_;
    XMLNode* pending_ = nullptr;  // matching child found by hasNext()
    bool ended_ = false;
};
