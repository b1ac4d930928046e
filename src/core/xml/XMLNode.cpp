/*
 * Implements a tree of named elements with values and attributes, typed access to child values,
 * and storage of binary records as hexadecimal text. An element owns its children and attributes
 * and deletes them, so linked nodes must come from new, and a child's parent link and its place in
 * the parent's list must change together. Typed setters format a value and store it in a child
 * found or created by name; typed getters parse it back and leave the output untouched on failure.
 * Copying is deep, and operations that take another tree mostly copy it first because the two may
 * overlap.
 */
#include "core/xml/XMLNode.h"

#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/text/TextHelpers.h"
#include "core/xml/Serializable.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/string/i4_text.h"

namespace {

// Names compare ignoring ASCII case.
bool sameName(const char* a, const char* b)
{
    return i4_stricmp(a, b) == 0;
}

} // namespace

// ---------------------------------------------------------------- XMLAttr

XMLAttr::XMLAttr(const char* n, const char* v) : name(n ? n : ""), value(v ? v : "") {}

XMLAttr::~XMLAttr() = default;

// ---------------------------------------------------------------- XMLNode

XMLNode::XMLNode(const char* name, XMLNode* parent) : name_(name ? name : "")
{
    // From here on the parent owns this element and will delete it.
    if (parent) parent->appendChild(this);
}

XMLNode::XMLNode(const char* name, const char* value) : value_(value ? value : ""), name_(name ? name : "") {}

XMLNode::XMLNode(const XMLNode& other) : value_(other.value_), name_(other.name_)
{
    // The parent link is not taken over; a copy belongs to no tree until it is linked into one.
    copyContentFrom(other);
}

XMLNode& XMLNode::operator=(const XMLNode& other)
{
    assign(other);
    return *this;
}

XMLNode::~XMLNode()
{
    // Leaving the parent's list first keeps the parent from deleting this element a second time
    // later.
    if (parent_) parent_->children_.remove(this);
    deleteChildren();
    deleteAttributes();
}

void XMLNode::setName(const char* name)
{
    name_ = name ? name : "";
}

void XMLNode::setValue(const char* value)
{
    value_ = value ? value : "";
}

int XMLNode::depth() const
{
    int n = 0;
    // Counts the ancestors, so a root has depth 0 and its direct child depth 1.
    for (const XMLNode* p = parent_; p; p = p->parent_) ++n;
    return n;
}

void XMLNode::deleteChildren()
{
    // Unlink each child before deleting it, so it need not search this list.
    while (XMLNode* child = static_cast<XMLNode*>(children_.removeAt(0))) {
        child->parent_ = nullptr;
        delete child;
    }
}

void XMLNode::deleteAttributes()
{
    while (XMLAttr* attr = static_cast<XMLAttr*>(attributes_.removeAt(0))) delete attr;
}

void XMLNode::clear()
{
    deleteChildren();
    deleteAttributes();
    value_ = "";
}

void XMLNode::copyContentFrom(const XMLNode& other)
{
    // The iterator takes a non-const list, hence the cast; the loop only reads the other element.
    LLIterator attrs(const_cast<LL*>(&other.attributes_));
    while (attrs.hasNext()) {
        XMLAttr* attr = static_cast<XMLAttr*>(attrs.next());
        attributes_.append(new XMLAttr(attr->getName(), attr->getValue()));
    }
    LLIterator children(const_cast<LL*>(&other.children_));
    while (children.hasNext()) {
        // The copy constructor calls this method again for the next level, so recursion goes as
        // deep as the tree.
        XMLNode* copy = new XMLNode(*static_cast<XMLNode*>(children.next()));
        copy->parent_ = this;
        children_.append(copy);
    }
}

void XMLNode::assign(const XMLNode& other)
{
    if (&other == this) return;
    // Copy first: the other may lie inside this element's subtree.
    XMLNode copy(other);
    // The copy is a local without a parent, so adopt() does not refuse it. Its contents are moved
    // out and only an empty shell is destroyed at the end.
    adopt(copy);
}

void XMLNode::merge(const XMLNode& other)
{
    // The copy also makes merging an element with itself end, since the loop drains the copy
    // rather than the growing list.
    XMLNode copy(other);
    while (XMLNode* child = static_cast<XMLNode*>(copy.children_.removeAt(0))) {
        child->parent_ = this;
        // Children are appended even if one of that name exists, while attributes below overwrite
        // those of the same name. This element's own name and value stay as they are.
        children_.append(child);
    }
    LLIterator attrs(&copy.attributes_);
    while (attrs.hasNext()) {
        XMLAttr* attr = static_cast<XMLAttr*>(attrs.next());
        setAttr(attr->getName(), attr->getValue());
    }
}

bool XMLNode::isInside(const XMLNode* ancestor) const
{
    // The search starts at the element itself, so an element counts as being inside itself.
    for (const XMLNode* p = this; p; p = p->parent_) {
        if (p == ancestor) return true;
    }
    return false;
}

void XMLNode::adopt(XMLNode& other)
{
    // Deleting this element's children would delete the other.
    if (other.isInside(this)) return;
    deleteChildren();
    deleteAttributes();
    name_ = other.name_;
    value_ = other.value_;
    // The other element stays alive but empty, and whoever owned it still does.
    other.name_ = "";
    other.value_ = "";
    while (XMLAttr* attr = static_cast<XMLAttr*>(other.attributes_.removeAt(0))) attributes_.append(attr);
    while (XMLNode* child = static_cast<XMLNode*>(other.children_.removeAt(0))) {
        child->parent_ = this;
        children_.append(child);
    }
}

void XMLNode::appendChild(XMLNode* child)
{
    // An element cannot hold itself or one of its ancestors.
    if (!child || isInside(child)) return;
    // Leaving the old parent makes this a move, so no two lists own the child. A child already in
    // this list moves to its end.
    if (child->parent_) child->parent_->children_.remove(child);
    child->parent_ = this;
    children_.append(child);
}

bool XMLNode::detachChild(XMLNode* child)
{
    if (!child || child->parent_ != this) return false;
    children_.remove(child);
    // The caller owns the child from now on and must delete it or link it elsewhere.
    child->parent_ = nullptr;
    return true;
}

XMLNode* XMLNode::getChildAt(int64_t index) const
{
    return static_cast<XMLNode*>(children_.getAt(index));
}

XMLNode* XMLNode::findChild(const char* name) const
{
    if (!name) return nullptr;
    LLIterator it(const_cast<LL*>(&children_));
    while (it.hasNext()) {
        XMLNode* child = static_cast<XMLNode*>(it.next());
        // With several children of the same name the first in list order wins.
        if (sameName(child->getName(), name)) return child;
    }
    return nullptr;
}

XMLNode* XMLNode::findChildWithAttr(const char* childName, const char* attrName, const char* attrValue) const
{
    if (!attrName || !attrValue) return nullptr;
    LLIterator it(const_cast<LL*>(&children_));
    while (it.hasNext()) {
        XMLNode* child = static_cast<XMLNode*>(it.next());
        // A null or empty child name accepts any element. The attribute's value, like its name, is
        // compared without regard to case.
        if (childName && *childName && !sameName(child->getName(), childName)) continue;
        XMLAttr* attr = child->findAttr(attrName);
        if (attr && sameName(attr->getValue(), attrValue)) return child;
    }
    return nullptr;
}

void XMLNode::collectChildren(const char* name, LL& out) const
{
    if (!name) return;
    LLIterator it(const_cast<LL*>(&children_));
    while (it.hasNext()) {
        XMLNode* child = static_cast<XMLNode*>(it.next());
        // Case matters here, unlike in findChild(): asking for "item" does not collect "Item". The
        // list receives the nodes themselves, which this element still owns.
        if (std::strcmp(child->getName(), name) == 0) out.append(child);
    }
}

XMLNode* XMLNode::findPath(XMLNode* node, int count, ...)
{
    va_list names;
    va_start(names, count);
    // Exactly count arguments of type const char* must follow. A null name is skipped without
    // going down a level, and the first missing element ends the walk with null.
    for (int i = 0; i < count && node; ++i) {
        const char* name = va_arg(names, const char*);
        if (name) node = node->findChild(name);
    }
    va_end(names);
    return node;
}

XMLNode* XMLNode::createPath(XMLNode* node, int count, ...)
{
    // A fresh root has no parent to delete it, so that falls to the caller. The method returns the
    // deepest element, which is the root itself only when no name was followed.
    if (!node) node = new XMLNode("root");
    va_list names;
    va_start(names, count);
    for (int i = 0; i < count; ++i) {
        const char* name = va_arg(names, const char*);
        if (name) node = node->findOrCreateChild(name);
    }
    va_end(names);
    return node;
}

XMLAttr* XMLNode::getAttrAt(int64_t index) const
{
    return static_cast<XMLAttr*>(attributes_.getAt(index));
}

XMLAttr* XMLNode::findAttr(const char* name) const
{
    if (!name) return nullptr;
    LLIterator it(const_cast<LL*>(&attributes_));
    while (it.hasNext()) {
        XMLAttr* attr = static_cast<XMLAttr*>(it.next());
        if (sameName(attr->getName(), name)) return attr;
    }
    return nullptr;
}

bool XMLNode::getAttr(const char* name, i4_str& out) const
{
    return getAttr(this, name, out);
}

bool XMLNode::getAttr(const XMLNode* node, const char* name, i4_str& out)
{
    if (!node) return false;
    XMLAttr* attr = node->findAttr(name);
    if (!attr) return false;
    out = attr->getValue();
    return true;
}

void XMLNode::setAttr(const char* name, const char* value)
{
    if (!name) return;
    if (XMLAttr* attr = findAttr(name)) {
        // Overwriting in place keeps the attribute's position and avoids a second one of the same
        // name.
        attr->value = value ? value : "";
        return;
    }
    attributes_.append(new XMLAttr(name, value));
}

XMLNode* XMLNode::findOrCreateChild(const char* name)
{
    XMLNode* child = findChild(name);
    return child ? child : new XMLNode(name, this);
}

// ---------------------------------------------------------------- typed children

bool XMLNode::getChildInt(const char* name, int32_t& out) const
{
    const char* text = getChildValue(name);
    if (!text) return false;
    while (i4_is_space(*text)) ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    // At least one digit is required, so "" and "-" fail. Text after the digits is ignored:
    // "12abc" gives 12.
    if (*text < '0' || *text > '9') return false;
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Digits stop counting once the value exceeds 2147483648, which keeps it far below the
        // 64-bit limit. "99999999999" stops at 9999999999 and is clamped to INT32_MAX below, while
        // "-2147483648" passes through exactly.
        if (value <= int64_t(INT32_MAX) + 1) value = value * 10 + (*text - '0');
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    out = static_cast<int32_t>(value);
    return true;
}

const char* XMLNode::getChildValue(const char* name) const
{
    XMLNode* child = findChild(name);
    // Null means that there is no such child, which the typed getters report as false.
    return child ? child->getValue() : nullptr;
}

bool XMLNode::getChildFloat(const char* name, float& out) const
{
    const char* text = getChildValue(name);
    if (!text) return false;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    // strtod leaves the end at the start when it finds no number; text after a number is accepted.
    // It expects the decimal point of the current C locale, as does the formatting in
    // setChildFloat().
    if (end == text) return false;
    out = static_cast<float>(value);
    return true;
}

bool XMLNode::getChildHex64(const char* name, uint64_t& out) const
{
    const char* text = getChildValue(name);
    if (!text) return false;
    while (i4_is_space(*text)) ++text;
    // The prefix is skipped only when a digit follows it, so a bare "0x" is read as the digit 0.
    // The tests run left to right and stop at the terminator, so nothing beyond it is read.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && hexValue(text[2]) >= 0) text += 2;
    if (hexValue(*text) < 0) return false;
    uint64_t value = 0;
    for (int d; (d = hexValue(*text)) >= 0; ++text) {
        // A value above UINT64_MAX >> 4 would lose its top digit in the shift, so it sticks at
        // UINT64_MAX instead. Sixteen digits always fit; "10000000000000000", with seventeen,
        // saturates.
        value = value > (UINT64_MAX >> 4) ? UINT64_MAX : (value << 4) | static_cast<uint64_t>(d);
    }
    out = value;
    return true;
}

bool XMLNode::getChildTree(const char* name, XMLNode& out) const
{
    XMLNode* child = findChild(name);
    XMLNode* first = child ? child->getChildAt(0) : nullptr;
    if (!first) return false;
    // The caller gets an independent copy, name included, and what it held before is deleted.
    out.assign(*first);
    return true;
}

bool XMLNode::getChildFirst(const char* name, XMLNode*& out) const
{
    XMLNode* child = findChild(name);
    XMLNode* first = child ? child->getChildAt(0) : nullptr;
    if (!first) return false;
    // This hands out the node inside the tree, not a copy: it remains owned by its parent and is
    // gone once that is deleted.
    out = first;
    return true;
}

void XMLNode::setChildInt(const char* name, int32_t value)
{
    if (!name) return;
    char text[16];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
    findOrCreateChild(name)->setValue(text);
}

void XMLNode::setChildValue(const char* name, const char* value)
{
    if (!name) return;
    findOrCreateChild(name)->setValue(value);
}

void XMLNode::setChildFloat(const char* name, float value)
{
    if (!name) return;
    char text[128];
    // The longest float has 39 digits before the point, so with sign, point and 20 decimals 61
    // characters are needed. Very small values lose digits or become 0 in this fixed notation.
    std::snprintf(text, sizeof text, "%.20f", static_cast<double>(value));
    findOrCreateChild(name)->setValue(text);
}

void XMLNode::setChildHex64(const char* name, uint64_t value)
{
    if (!name) return;
    char text[24];
    // Writes lower-case digits without a prefix, so 255 becomes "ff"; getChildHex64() accepts this
    // form as well as "0xFF".
    std::snprintf(text, sizeof text, "%" PRIx64, value);
    findOrCreateChild(name)->setValue(text);
}

XMLNode* XMLNode::setChildTree(const char* name, const XMLNode& tree)
{
    if (!name) return nullptr;
    // Copy before linking: the tree may be the child itself or lie inside it.
    XMLNode* copy = new XMLNode(tree);
    // The copy goes behind any children already there, whereas getChildTree() and getChildFirst()
    // read the first one.
    findOrCreateChild(name)->appendChild(copy);
    return copy;
}

// ---------------------------------------------------------------- hex text

namespace {

// Decodes text made only of pairs of hex digits (either case) into `out`.
// False for an odd length or any other character.
bool decodeHexText(const char* text, std::vector<unsigned char>& out)
{
    size_t length = std::strlen(text);
    if (length % 2) return false;
    out.assign(length / 2, 0);
    // Empty text counts as valid with no bytes; a caller that needs data has to test for that
    // itself.
    if (length == 0) return true;
    // A bad character makes hexDecode return -1, which can never equal the size.
    return hexDecode(text, out.data(), out.size()) == static_cast<long>(out.size());
}

} // namespace

bool XMLNode::setChildHexFromFile(const char* name, Serializable* record)
{
    if (!name || !record) return false;
    // The record is written to memory first, so a failure halfway leaves the child's old value as
    // it was.
    i4SelfCleaningRamFile memory(0, 1024);
    bool written = false;
    try {
        written = record->toNetwork(&memory);
    } catch (const i4_err&) {
        written = false;
    }
    if (!written) return false;
    i4_str hex;
    hexEncode(memory.memoryAt(0), static_cast<size_t>(memory.size()), hex);
    setChildValue(name, hex.c_str());
    return true;
}

bool XMLNode::getChildHexToFile(const char* name, Serializable* record) const
{
    if (!name || !record) return false;
    XMLNode* child = findChild(name);
    // A missing child counts as success and leaves the record untouched; only a child that is
    // present but unusable gives false.
    if (!child) return true;
    std::vector<unsigned char> bytes;
    // An empty or damaged value is refused before the record sees a byte.
    if (!decodeHexText(child->getValue(), bytes) || bytes.empty()) return false;
    i4_ram_file_class memory(bytes.data(), static_cast<int64_t>(bytes.size()), 0);
    try {
        // A record may be partly filled when reading fails, because it takes its fields straight
        // from the memory file.
        return record->fromNetwork(&memory);
    } catch (const i4_err&) {
        return false;
    }
}

bool XMLNode::setValueHexFromFile(i4_file* stream)
{
    if (!stream) return false;
    std::vector<unsigned char> bytes;
    try {
        unsigned char piece[16384];
        for (;;) {
            int64_t got = stream->read(piece, sizeof piece);
            // Both the end of the stream and a negative result end the loop, and what was read up
            // to then is kept. Only an exception gives false, and then the old value stays, as it
            // is assigned last.
            if (got <= 0) break;
            bytes.insert(bytes.end(), piece, piece + got);
        }
    } catch (const i4_err&) {
        return false;
    }
    i4_str hex;
    hexEncode(bytes.data(), bytes.size(), hex);
    value_ = hex;
    return true;
}

bool XMLNode::writeValueHexToFile(i4_file* stream) const
{
    if (!stream) return false;
    std::vector<unsigned char> bytes;
    // The whole value is decoded before the first write, so damaged text puts nothing into the
    // stream. An empty value writes nothing and succeeds.
    if (!decodeHexText(value_.c_str(), bytes)) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        int64_t wrote = stream->write(bytes.data() + done, static_cast<int64_t>(bytes.size() - done));
        // A write may take only part of the bytes, so the loop goes on from where it stopped. A
        // result of 0 must count as failure or the loop would never end; bytes already written
        // stay in the stream.
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// ---------------------------------------------------------------- XMLChildIterator

XMLChildIterator::XMLChildIterator(const XMLNode* node, const char* name) : filter_(name ? name : "")
{
    if (node) it_.setList(const_cast<LL*>(&node->children_));
    else ended_ = true;
}

bool XMLChildIterator::hasNext()
{
    // A match found earlier waits here until next() takes it, so calling hasNext() repeatedly
    // skips nothing.
    if (pending_) return true;
    if (ended_) return false;
    while (it_.hasNext()) {
        XMLNode* child = static_cast<XMLNode*>(it_.next());
        // An empty filter, which a null name also gives, accepts every child.
        if (filter_.isEmpty() || sameName(child->getName(), filter_.c_str())) {
            pending_ = child;
            return true;
        }
    }
    ended_ = true;
    return false;
}

XMLNode* XMLChildIterator::next()
{
    // Looking ahead here lets next() be called without hasNext(); it returns null once no match is
    // left.
    if (!hasNext()) return nullptr;
    XMLNode* child = pending_;
    pending_ = nullptr;
    return child;
}
