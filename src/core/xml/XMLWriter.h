#pragma once
// Printing an XML tree as text: two-space indentation, one element per line,
// values and attribute values escaped so that the parser (XMLParser.h) reads
// the text back into the same tree. XMLNode::write and
// XMLNode::writeToString are the usual entry points.

#include <string>

class XMLNode;
class i4_str;

// Escapes a value for element text or a double-quoted attribute value:
// white space (space, tab, newline, vertical tab, form feed, carriage return)
// at the start and at the end of the text becomes "&#<code>;", so it
// survives the parser's trimming; '<', '>', '"', '\'' and '&' become
// "&lt;", "&gt;", "&quot;", "&apos;" and "&amp;"; everything else, inner
// white space included, is copied. A null text gives "".
void xmlEscape(const char* text, i4_str& out);

class XMLWriter
{
public:
    // Appends the element and its subtree to `out`:
    //   indent<name attr="value" ...        for each attribute
    //   " />\n"                             without children or value
    //   ">value</name>\n"                   with a value and no children
    //   ">\n" children (indent + 2 spaces), "indent  value\n" when there is
    //   a value, then "indent</name>\n"     with children
    // A subtree nested deeper than the parser reads (XMLParser::kMaxDepth
    // levels, the node itself the first) is refused: false, and `out` is
    // left as it was.
    static bool append(const XMLNode& node, const char* indent, std::string& out);

    // Appends xmlEscape(text) to `out`.
    static void appendEscaped(const char* text, std::string& out);

private:
    static void appendLevels(const XMLNode& node, const char* indent, std::string& out);
    // Levels of the subtree (1 for a node without children), counted no
    // further than limit + 1.
    static int levels(const XMLNode& node, int limit);
};
