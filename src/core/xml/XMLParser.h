#pragma once
// Reads XML text into an XMLNode tree.
//
// The dialect is small: elements with attributes in double quotes, one text
// value per element (the last text run wins, trimmed of white space), the
// five named entities and decimal character references, comments and
// "<?...?>" declarations skipped. Text written by XMLNode::write reads back
// into the same tree.
//
// By default the parser is lenient about structure: a missing closing tag
// leaves its element open to the end, a closing tag closes the current
// element whatever its name, and "<!" other than a comment ends the
// document. In strict mode (setStrict) every such fault raises i4_err
// instead, so a truncated or damaged file is told apart from a good one.
// In both modes a malformed attribute, an unknown entity or nesting deeper
// than kMaxDepth raises i4_err. Error messages quote at most 200 of the
// bytes that remain at the place of the fault.

#include <cstddef>
#include <cstdint>

#include "core/lists/LL.h"

class XMLNode;
class i4_file;
class i4_str;

// Decodes the entities of a text: "&lt;", "&gt;", "&quot;", "&apos;",
// "&amp;" and "&#<decimal>;" (the low 8 bits of the number). Any other '&'
// raises i4_err "Invalid &entity; while parsing XML". A null text gives "".
void xmlDecodeEntities(const char* text, i4_str& out);
// The same on `length` bytes of text (which need not be NUL-terminated).
void xmlDecodeEntities(const char* text, size_t length, i4_str& out);

class XMLParser
{
public:
    // Elements nested deeper than this raise i4_err.
    static constexpr int kMaxDepth = 512;

    XMLParser();
    // Deletes every element of the last parse that is still owned here.
    virtual ~XMLParser();
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    void setStrict(bool on) { strict_ = on; }
    bool isStrict() const { return strict_; }

    // Parses `length` bytes of text (-1: up to its NUL) and returns the first
    // element, or null when the text holds none. The tree stays owned by the
    // parser and lives until the next parse or the parser's destruction.
    XMLNode* parse(const char* text, int64_t length = -1);
    // Parses, then moves the root's name, value, attributes and children into
    // `node` (XMLNode::adopt) and returns it. Null, with the node untouched,
    // when the text holds no element.
    XMLNode* parseInto(const char* text, XMLNode* node, int64_t length = -1);
    // Reads the rest of the stream and parses it into `node`. Null when
    // nothing remains to read or a read raises i4_err (caught here); parse
    // errors raise i4_err as for parse().
    XMLNode* parseFile(i4_file* stream, XMLNode* node);

private:
    bool parseStep();
    // The tag from tokenStart_ to `end` (its '>', or the end of the text
    // when `closed` is false).
    void parseTag(size_t end, bool closed);
    void closeCurrent();
    void parseAttributes(XMLNode* element, size_t start, size_t end);
    void handleText(size_t start, size_t end);
    [[noreturn]] void fail(const char* what, size_t at) const;
    void freeTree();

    size_t tokenStart_ = 0;     // start of the current token
    size_t cursor_ = 0;
    const char* text_ = nullptr;
    size_t length_ = 0;
    XMLNode* current_ = nullptr;  // element being filled; null outside all
    int depth_ = 0;               // depth of current_ (1 for the root)
    bool rootClosed_ = false;
    bool strict_ = false;
    LL elements_;                 // parentless elements made by the parse, in
                                  // order; the first is the root. Owned.
};
