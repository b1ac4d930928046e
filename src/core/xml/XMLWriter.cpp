/*
 * Prints an element tree as indented XML that XMLParser can read back. XMLNode::write() and
 * writeToString() both build the whole text in memory through XMLWriter::append(), which measures
 * the nesting with levels() before appendLevels() recurses over the tree. appendEscaped() supplies
 * the values for attributes and element text alike, replacing characters the parser would take as
 * markup or trim away.
 */
#include "core/xml/XMLWriter.h"

#include <algorithm>
#include <cstring>

#include "core/xml/XMLNode.h"
#include "core/xml/XMLParser.h"
#include "i4min/file/i4_file.h"
#include "i4min/string/i4_str.h"

namespace {

bool isEdgeSpace(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

void appendCode(unsigned char c, std::string& out)
{
    out += "&#";
    out += std::to_string(static_cast<unsigned>(c));
    out += ';';
}

} // namespace

void XMLWriter::appendEscaped(const char* text, std::string& out)
{
    if (!text) return;
    size_t length = std::strlen(text);
    // Unsigned, so bytes from 128 up do not turn negative in the comparisons and number
    // conversion.
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
    // Leading and trailing white space are written as character references
    // so the parser's trimming keeps them.
    size_t first = 0;
    while (first < length && isEdgeSpace(t[first])) ++first;
    // For " a " first is 1 and last is 2, giving "&#32;a&#32;". In a text of blanks only, first
    // and last both equal the length, so each byte is written as a reference.
    size_t last = length;
    while (last > first && isEdgeSpace(t[last - 1])) --last;

    for (size_t i = 0; i < length; ++i) {
        unsigned char c = t[i];
        if (i < first || i >= last) {
            appendCode(c, out);
            continue;
        }
        switch (c) {
        case '<': out += "&lt;"; break;
        // Needed inside attributes too: the parser ends a tag at the first '>' even between
        // quotes.
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '&': out += "&amp;"; break;
        default: out += static_cast<char>(c); break;
        }
    }
}

void xmlEscape(const char* text, i4_str& out)
{
    std::string escaped;
    XMLWriter::appendEscaped(text, escaped);
    out = escaped.c_str();
}

// Counts nesting levels, this node being 1, but looks no deeper than the limit, so the recursion
// stays bounded on any tree. The result is at most limit + 1, which means "too deep": with limit
// 2, a chain of four elements gives 3.
int XMLWriter::levels(const XMLNode& node, int limit)
{
    if (limit <= 0) return 1;
    int deepest = 0;
    LLIterator children(const_cast<LL*>(&node.children_));
    while (children.hasNext() && deepest < limit)
        deepest = std::max(deepest, levels(*static_cast<XMLNode*>(children.next()), limit - 1));
    return 1 + deepest;
}

bool XMLWriter::append(const XMLNode& node, const char* indent, std::string& out)
{
    // Checked before anything is appended, so a refused tree leaves out as it was. The depth
    // counts from the node being written, whatever ancestors it has.
    if (levels(node, XMLParser::kMaxDepth) > XMLParser::kMaxDepth) return false;
    appendLevels(node, indent, out);
    return true;
}

void XMLWriter::appendLevels(const XMLNode& node, const char* indent, std::string& out)
{
    if (!indent) indent = "";
    out += indent;
    out += '<';
    out += node.getName();

    LLIterator attrs(const_cast<LL*>(&node.attributes_));
    while (attrs.hasNext()) {
        XMLAttr* attr = static_cast<XMLAttr*>(attrs.next());
        out += ' ';
        out += attr->getName();
        out += "=\"";
        appendEscaped(attr->getValue(), out);
        out += '"';
    }

    const char* value = node.getValue();
    if (node.childCount() == 0) {
        // An element with neither children nor value becomes a single self-closing tag.
        if (!*value) {
            out += " />\n";
            return;
        }
        // The value of a childless element stays on the tag's own line.
        out += '>';
        appendEscaped(value, out);
        out += "</";
        out += node.getName();
        out += ">\n";
        return;
    }

    out += ">\n";
    std::string inner(indent);
    inner += "  ";
    LLIterator children(const_cast<LL*>(&node.children_));
    while (children.hasNext()) appendLevels(*static_cast<XMLNode*>(children.next()), inner.c_str(), out);
    // The value follows the children on its own line. The line breaks and indentation around it
    // are trimmed when read, while its own edge blanks survive as references.
    if (*value) {
        out += inner;
        appendEscaped(value, out);
        out += '\n';
    }
    out += indent;
    out += "</";
    out += node.getName();
    out += ">\n";
}

bool XMLNode::write(i4_file* stream, const char* indent) const
{
    if (!stream) return false;
    std::string text;
    if (!XMLWriter::append(*this, indent, text)) return false;
    // A stream may take the bytes in several writes.
    size_t done = 0;
    while (done < text.size()) {
        int64_t wrote = stream->write(text.data() + done, text.size() - done);
        // A write that takes nothing ends the attempt, as repeating it could loop forever. Bytes
        // from earlier writes stay in the stream.
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

bool XMLNode::writeToString(i4_str& out, const char* indent) const
{
    std::string text;
    const bool written = XMLWriter::append(*this, indent, text);
    // Assigned on failure too: the text is still empty then, which clears any earlier content of
    // out.
    out = text.c_str();
    return written;
}
