/*
 * Turns XML text into a tree of XMLNode elements in one forward pass, without a separate token
 * list. parse() frees the previous tree, resets the cursor and repeats parseStep(), which consumes
 * one tag, comment, declaration or text run and hands tags to parseTag() and text to handleText().
 * These share current_, the innermost open element: opening a tag moves it down, closeCurrent()
 * moves it back to the parent, and text lands in whatever it points to. Faults leave through
 * fail(), which raises, so a half-built tree stays in elements_ until the next parse or the
 * destructor frees it.
 */
#include "core/xml/XMLParser.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/xml/XMLNode.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/string/i4_text.h"

namespace {

// Names compare ignoring ASCII case.
bool sameName(const char* a, const char* b)
{
    return i4_stricmp(a, b) == 0;
}

constexpr const char* kSource = "core/xml/XMLParser";

// Bytes of the input quoted by an error message, at most.
constexpr size_t kQuoteLimit = 200;

// The largest size_t, which no position in a text can reach. Test for it before adding to a
// result, since adding one wraps it to 0.
constexpr size_t kNotFound = static_cast<size_t>(-1);

// These messages are prefixes: fail() appends the quoted input straight after them.
constexpr const char* kBadAttribute = "Malformed XML Attribute. Was analysing: ";
constexpr const char* kNoQuote =
    "Malformed XML Attribute - string literal expected, but no beginning quote (\") found. "
    "Was analysing: ";

// White space between tokens and inside a tag.
bool isTokenSpace(char c)
{
    return c == ' ' || c == '\r' || c == '\n' || c == '\t';
}

// Position of the first `c` in [from, end), or kNotFound.
size_t findChar(const char* text, size_t from, size_t end, char c)
{
    // Besides answering early, this keeps end - from below from wrapping to a huge length when
    // from is past end.
    if (from >= end) return kNotFound;
    const void* hit = std::memchr(text + from, c, end - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text) : kNotFound;
}

// Position of the first "-->" in [from, end), or kNotFound.
size_t findCommentEnd(const char* text, size_t from, size_t end)
{
    while (from + 3 <= end) {
        // The search stops two bytes short of the end so that dash + 1 and dash + 2 stay inside
        // the text.
        size_t dash = findChar(text, from, end - 2, '-');
        if (dash == kNotFound) return kNotFound;
        if (text[dash + 1] == '-' && text[dash + 2] == '>') return dash;
        // Advances by one byte only, so overlapping dashes are retried: in "a--->" the dash at 1
        // fails because a third dash follows, and the one at 2 matches.
        from = dash + 1;
    }
    return kNotFound;
}

// The length counts the '&' and the ';', so it is also the number of input bytes the entity takes
// up.
struct NamedEntity {
    const char* text;
    size_t length;
    char value;
};

constexpr NamedEntity kEntities[] = {
    {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''}, {"&amp;", 5, '&'},
};

} // namespace

void xmlDecodeEntities(const char* text, i4_str& out)
{
    xmlDecodeEntities(text, text ? std::strlen(text) : 0, out);
}

void xmlDecodeEntities(const char* text, size_t length, i4_str& out)
{
    // The result is built apart and assigned at the end, so out keeps its old content when a bad
    // entity raises.
    std::string decoded;
    decoded.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c != '&') {
            decoded.push_back(c);
            continue;
        }
        size_t rest = length - i;
        bool done = false;
        for (const NamedEntity& e : kEntities) {
            // The length test comes first so the compare never reads beyond the given bytes, which
            // need not be NUL-terminated.
            if (rest >= e.length && std::memcmp(text + i, e.text, e.length) == 0) {
                decoded.push_back(e.value);
                // One less than the length, as the loop's own ++i takes the last byte. Decoded
                // characters are not scanned again: "&amp;lt;" gives "&lt;", not '<'.
                i += e.length - 1;
                done = true;
                break;
            }
        }
        if (done) continue;
        // "&#" decimal digits ";": the byte of the number's low 8 bits
        // (unsigned wrap-around keeps them).
        if (rest >= 2 && text[i + 1] == '#') {
            size_t j = i + 2;
            uint32_t number = 0;
            size_t digits = 0;
            while (j < length && text[j] >= '0' && text[j] <= '9') {
                number = number * 10u + static_cast<uint32_t>(text[j] - '0');
                ++digits;
                ++j;
            }
            if (digits > 0 && j < length && text[j] == ';') {
                // "&#65;" gives 'A', and so does "&#321;", because 321 & 0xFF is 65.
                decoded.push_back(static_cast<char>(number & 0xFF));
                // Stops on the ';', which the loop's ++i then passes.
                i = j;
                continue;
            }
        }
        I4_RAISE(kSource, "Invalid &entity; while parsing XML");
    }
    out = decoded.c_str();
}

XMLParser::XMLParser() = default;

XMLParser::~XMLParser()
{
    freeTree();
}

void XMLParser::freeTree()
{
    // Only parentless elements are owned here; each deletes its subtree.
    while (XMLNode* top = static_cast<XMLNode*>(elements_.removeAt(0))) {
        // An element that has gained a parent since the parse belongs to that parent, so it is
        // only dropped from the list.
        if (!top->getParent()) delete top;
    }
    current_ = nullptr;
    depth_ = 0;
}

XMLNode* XMLParser::parse(const char* text, int64_t length)
{
    freeTree();
    text_ = text;
    // A null text counts as empty whatever length is passed, so no step below reads through the
    // null pointer.
    length_ = !text ? 0 : length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    cursor_ = 0;
    tokenStart_ = 0;
    rootClosed_ = false;
    while (parseStep()) {
    }
    // In strict mode an element still open here was never closed. The position is the end of the
    // text, so the message carries no quote.
    if (strict_ && current_) fail("XML document ended before the element was closed: ", length_);
    text_ = nullptr;
    // A lenient parse can leave several top-level elements; later ones remain in the list and are
    // freed with the first.
    return static_cast<XMLNode*>(elements_.getAt(0));
}

XMLNode* XMLParser::parseInto(const char* text, XMLNode* node, int64_t length)
{
    XMLNode* root = parse(text, length);
    if (!root || !node) return nullptr;
    // Only the content moves; the emptied root element stays in elements_ and is still freed by
    // the parser.
    node->adopt(*root);
    return node;
}

XMLNode* XMLParser::parseFile(i4_file* stream, XMLNode* node)
{
    if (!stream) return nullptr;
    // Read what is there, whatever size() claims, in pieces.
    std::vector<char> bytes;
    try {
        char piece[16384];
        for (;;) {
            int64_t got = stream->read(piece, sizeof piece);
            if (got <= 0) break;
            bytes.insert(bytes.end(), piece, piece + got);
        }
    } catch (const i4_err&) {
        return nullptr;
    }
    if (bytes.empty()) return nullptr;
    bytes.push_back('\0');
    // The added NUL is left out of the length. Passing the length explicitly means a zero byte
    // inside the data does not cut the parse short.
    return parseInto(bytes.data(), node, static_cast<int64_t>(bytes.size() - 1));
}

void XMLParser::fail(const char* what, size_t at) const
{
    std::string quote;
    if (at < length_) quote.assign(text_ + at, std::min(kQuoteLimit, length_ - at));
    I4_RAISE(kSource, "%s%s", what, quote.c_str());
}

// Handles one token and returns true while input remains. Each path moves cursor_ past what it
// consumed, which is what makes the loop in parse() end.
bool XMLParser::parseStep()
{
    while (cursor_ < length_ && isTokenSpace(text_[cursor_])) ++cursor_;
    if (cursor_ >= length_) return false;
    tokenStart_ = cursor_;

    if (text_[cursor_] != '<') {
        size_t end = findChar(text_, cursor_, length_, '<');
        if (end == kNotFound) end = length_;
        handleText(cursor_, end);
        // The cursor stays on the '<', so the next step sees the tag.
        cursor_ = end;
        return cursor_ < length_;
    }

    size_t rest = length_ - cursor_;
    if (rest >= 2 && text_[cursor_ + 1] == '!') {
        if (rest >= 4 && text_[cursor_ + 2] == '-' && text_[cursor_ + 3] == '-') {
            // The search starts after the opening "<!--", so its own dashes cannot count as part
            // of the end: "<!-->" does not close itself.
            size_t end = findCommentEnd(text_, cursor_ + 4, length_);
            if (end == kNotFound) {
                if (strict_) fail("Unterminated XML comment. Was analysing: ", tokenStart_);
                cursor_ = length_;
                return false;
            }
            cursor_ = end + 3;  // right after "-->"
            return cursor_ < length_;
        }
        // A DOCTYPE, CDATA or other declaration ends the document.
        if (strict_) fail("Unsupported XML declaration. Was analysing: ", tokenStart_);
        cursor_ = length_;
        return false;
    }
    if (rest >= 2 && text_[cursor_ + 1] == '?') {
        size_t end = findChar(text_, cursor_ + 2, length_, '>');
        if (end == kNotFound) {
            if (strict_) fail("Unterminated XML declaration. Was analysing: ", tokenStart_);
            cursor_ = length_;
            return false;
        }
        cursor_ = end + 1;
        return cursor_ < length_;
    }

    // A tag runs to the first '>' (quotes are not honoured).
    size_t end = findChar(text_, cursor_ + 1, length_, '>');
    if (end == kNotFound) {
        if (strict_) fail("XML tag not closed by '>'. Was analysing: ", tokenStart_);
        parseTag(length_, false);
        cursor_ = length_;
        return false;
    }
    parseTag(end, true);
    cursor_ = end + 1;
    return cursor_ < length_;
}

void XMLParser::parseTag(size_t end, bool closed)
{
    size_t start = tokenStart_ + 1;  // after '<'
    // Closing tags are handled before the depth test, so elements at the deepest allowed level can
    // still be closed.
    if (start < end && text_[start] == '/') {
        if (strict_) {
            size_t nameEnd = end;
            while (nameEnd > start + 1 && isTokenSpace(text_[nameEnd - 1])) --nameEnd;
            std::string name(text_ + start + 1, nameEnd - start - 1);
            if (!current_) fail("Unexpected XML closing tag. Was analysing: ", tokenStart_);
            if (!sameName(name.c_str(), current_->getName()))
                fail("XML closing tag does not match the open element. Was analysing: ", tokenStart_);
        }
        closeCurrent();
        return;
    }

    if (strict_ && rootClosed_) fail("XML content after the root element. Was analysing: ", tokenStart_);
    // depth_ does not yet include the new element: with 511 open the 512th is accepted, and with
    // 512 open the next raises.
    if (depth_ >= kMaxDepth) fail("XML elements nested too deeply. Was analysing: ", tokenStart_);

    // For <a b="1"/> start is 1 and end is 9; the '/' at 8 makes bodyEnd 8, the name is "a", and
    // attributes are read from 3 up to 8.
    bool selfClosing = closed && end > start && text_[end - 1] == '/';
    size_t bodyEnd = selfClosing ? end - 1 : end;

    // The element joins the tree before its attributes are read, so it is
    // freed with the rest should they raise.
    XMLNode* element = new XMLNode("", current_);
    // A nested element was already attached to its parent by the constructor; listing it here too
    // would give it two owners.
    if (!current_) elements_.append(element);
    current_ = element;
    ++depth_;

    size_t p = start;
    while (p < bodyEnd && text_[p] != ' ') ++p;
    element->name_ = std::string(text_ + start, p - start).c_str();
    while (p < bodyEnd && text_[p] == ' ') ++p;
    parseAttributes(element, p, bodyEnd);

    if (selfClosing) closeCurrent();
}

void XMLParser::closeCurrent()
{
    // Returning early also keeps depth_ from going below zero.
    if (!current_) return;  // a stray closing tag at the top level
    current_ = current_->getParent();
    --depth_;
    if (!current_) rootClosed_ = true;
}

void XMLParser::parseAttributes(XMLNode* element, size_t start, size_t end)
{
    element->deleteAttributes();
    size_t p = start;
    while (p < end) {
        size_t nameStart = p;
        while (p < end && text_[p] != ' ' && text_[p] != '=') ++p;
        size_t nameEnd = p;
        // The name ran to the end of the tag with neither '=' nor a blank, as in <a b>. With a
        // blank after it, as in <a b >, the missing quote is reported below instead.
        if (p >= end) fail(kBadAttribute, nameStart);
        if (text_[p] == '=') {
            ++p;
        } else {
            while (p < end && isTokenSpace(text_[p])) ++p;
            if (p < end && text_[p] == '=') ++p;
        }
        while (p < end && text_[p] != '"') ++p;
        if (p >= end) fail(kNoQuote, nameStart);
        size_t valueStart = p + 1;
        size_t valueEnd = findChar(text_, valueStart, end, '"');
        if (valueEnd == kNotFound) fail(kNoQuote, nameStart);

        i4_str value;
        xmlDecodeEntities(text_ + valueStart, valueEnd - valueStart, value);
        std::string name(text_ + nameStart, nameEnd - nameStart);
        // When a name occurs twice in one tag, the later value replaces the earlier one.
        element->setAttr(name.c_str(), value.c_str());

        p = valueEnd + 1;
        while (p < end && text_[p] == ' ') ++p;
    }
}

void XMLParser::handleText(size_t start, size_t end)
{
    // White space trimmed off element text (the set the writer escapes).
    while (start < end && i4_is_space(text_[start])) ++start;
    while (end > start && i4_is_space(text_[end - 1])) --end;
    if (!current_) {
        // Text outside every element is dropped.
        if (strict_ && start < end) fail("XML text outside the root element. Was analysing: ", start);
        return;
    }
    i4_str value;
    // Decoding follows trimming, so white space given as a reference survives: "&#32;x" keeps its
    // leading space.
    xmlDecodeEntities(text_ + start, end - start, value);
    // In <a>x<b/>y</a> the value of a ends up as "y".
    current_->value_ = value;  // the last text run of an element wins
}
