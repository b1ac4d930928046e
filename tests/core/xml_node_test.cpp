/*
 * These tests cover XMLNode as a tree that owns its children: typed values, lookups, paths,
 * copying and moving of subtrees, and binary data kept as hex text. A node built with a parent
 * joins that parent's list and is destroyed with it, so children made with new are not deleted one
 * by one. Whole trees are compared through their written text. ByteRecord stands at the binary end
 * of the hex tests and can be made to fail on demand.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "core/lists/LL.h"
#include "core/xml/Serializable.h"
#include "core/xml/XMLNode.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/string/i4_str.h"

namespace {

// Comparing this text covers names, attributes, values and nesting at once, without walking both
// trees.
std::string written(const XMLNode& node)
{
    i4_str text;
    node.writeToString(text);
    return text.c_str();
}

// A record whose network form is its bytes as they stand; reading takes
// every byte that is there.
class ByteRecord : public Serializable
{
public:
    std::vector<unsigned char> bytes;
    bool failWrite = false;
    bool raiseOnRead = false;
    int reads = 0;

    bool toNetwork(i4_file* file) override
    {
        if (failWrite) {
            // One byte goes out before the failure, so a caller that stored what it had received
            // so far would be caught.
            file->write("x", 1);
            return false;
        }
        return file->write(bytes.data(), static_cast<int64_t>(bytes.size())) ==
               static_cast<int64_t>(bytes.size());
    }
    bool fromNetwork(i4_file* file) override
    {
        // Counted before anything can fail, so a value of 0 proves that the record was never asked
        // to read.
        ++reads;
        if (raiseOnRead) I4_RAISE("test", "read_8 error");
        // Earlier contents are dropped, so one record can be read into several times.
        bytes.clear();
        unsigned char c;
        while (file->read(&c, 1) == 1) bytes.push_back(c);
        return true;
    }
    bool toDisk(i4_file* file) override { return toNetwork(file); }
    bool fromDisk(i4_file* file) override { return fromNetwork(file); }
    uint64_t byteSize() override { return bytes.size(); }
};

} // namespace

TEST(XMLNode, IntegerChildReadsAsPercentDAndLeavesTheOutputWhenItCannot)
{
    struct Case {
        const char* text;  // null: no child
        bool read;
        int32_t value;
    };
    const Case cases[] = {
        {nullptr, false, 77},
        {"12abc", true, 12},
        {"  -7", true, -7},
        {"+5", true, 5},
        {"abc", false, 77},
        {"", false, 77},
        {"-", false, 77},
        {"99999999999", true, INT32_MAX},
        {"-99999999999", true, INT32_MIN},
    };
    for (const Case& c : cases) {
        XMLNode root("r");
        if (c.text) root.setChildValue("n", c.text);
        // 77 appears in no row's text, so finding it afterwards shows that a failed read left the
        // output alone. Numbers that are too large still count as read and are clamped.
        int32_t value = 77;
        EXPECT_EQ(root.getChildInt("n", value), c.read) << (c.text ? c.text : "(none)");
        EXPECT_EQ(value, c.value) << (c.text ? c.text : "(none)");
    }
    int32_t value = 1;
    EXPECT_FALSE(XMLNode("r").getChildInt(nullptr, value));
}

TEST(XMLNode, TypedChildrenWriteAndReadBack)
{
    XMLNode root("r");
    root.setChildInt("i", -42);
    root.setChildFloat("f", 0.5f);
    // The value needs more than 32 bits, so cutting it to an int on the way in or out would lose
    // the leading 1.
    root.setChildHex64("h", 0x1000000ffULL);
    root.setChildValue("t", "text");
    EXPECT_STREQ(root.getChildValue("i"), "-42");
    EXPECT_STREQ(root.getChildValue("f"), "0.50000000000000000000");
    EXPECT_STREQ(root.getChildValue("h"), "1000000ff");

    float f = 0;
    uint64_t h = 0;
    EXPECT_TRUE(root.getChildFloat("F", f));  // names ignore case
    // 0.5 is exact in binary, so comparing for equality is sound after the trip through text.
    EXPECT_EQ(f, 0.5f);
    EXPECT_TRUE(root.getChildHex64("h", h));
    EXPECT_EQ(h, 0x1000000ffULL);
    root.setChildValue("h", "0xFFFFFFFFFFFFFFFFF");  // too long: clamped
    EXPECT_TRUE(root.getChildHex64("h", h));
    EXPECT_EQ(h, UINT64_MAX);
    root.setChildValue("h", "zz");
    EXPECT_FALSE(root.getChildHex64("h", h));
    EXPECT_EQ(root.getChildValue("missing"), nullptr);

    // Setters replace in place and append new children at the end.
    root.setChildInt("i", 3);
    // i and h were set more than once, yet there are four children: i, f, h and t, still in the
    // order of their first setting.
    ASSERT_EQ(root.childCount(), 4u);
    EXPECT_STREQ(root.getChildAt(0)->getName(), "i");
    EXPECT_STREQ(root.getChildAt(0)->getValue(), "3");
    EXPECT_STREQ(root.getChildAt(3)->getName(), "t");
}

TEST(XMLNode, LookupsMatchNamesIgnoringCaseExceptCollect)
{
    XMLNode root("r");
    XMLNode* a = new XMLNode("Dir", &root);
    a->setAttr("Path", "/Home");
    XMLNode* b = new XMLNode("dir", &root);
    b->setAttr("path", "/other");
    new XMLNode("file", &root);

    EXPECT_EQ(root.findChild("DIR"), a);
    EXPECT_EQ(root.findChild(nullptr), nullptr);
    // The attribute's value is compared without regard to case as well: "/home" finds "/Home". In
    // the next call the empty element name matches an element of any name.
    EXPECT_EQ(root.findChildWithAttr("dir", "PATH", "/home"), a);
    EXPECT_EQ(root.findChildWithAttr("", "path", "/OTHER"), b);
    EXPECT_EQ(root.findChildWithAttr("file", "path", "/home"), nullptr);

    LL exact;
    // Only the exact spelling counts here, so "Dir" is left out, whereas the iterator below finds
    // both.
    root.collectChildren("dir", exact);
    ASSERT_EQ(exact.count(), 1u);
    EXPECT_EQ(exact.getAt(0), b);

    XMLChildIterator dirs(&root, "DIR");
    std::vector<XMLNode*> seen;
    while (dirs.hasNext()) seen.push_back(dirs.next());
    EXPECT_EQ(seen, (std::vector<XMLNode*>{a, b}));
    EXPECT_EQ(dirs.next(), nullptr);

    XMLChildIterator all(&root);
    int count = 0;
    while (all.next()) ++count;
    EXPECT_EQ(count, 3);
    EXPECT_FALSE(XMLChildIterator(nullptr).hasNext());
}

TEST(XMLNode, PathsAreFoundAndCreated)
{
    // With no starting node a new one named "root" is made, and the path hangs below it. The
    // number says how many names follow.
    XMLNode* y = XMLNode::createPath(nullptr, 2, "x", "y");
    ASSERT_NE(y, nullptr);
    XMLNode* root = y->getParent()->getParent();
    EXPECT_STREQ(root->getName(), "root");
    EXPECT_EQ(y->depth(), 2);
    // The null name is counted among the three but skipped in the search, so this is the same path
    // as x, y.
    EXPECT_EQ(XMLNode::findPath(root, 3, "X", nullptr, "Y"), y);
    EXPECT_EQ(XMLNode::findPath(root, 2, "x", "z"), nullptr);
    EXPECT_EQ(XMLNode::findPath(nullptr, 1, "x"), nullptr);
    // Creating an existing path adds nothing.
    EXPECT_EQ(XMLNode::createPath(root, 2, "x", "y"), y);
    EXPECT_EQ(root->findChild("x")->childCount(), 1u);
    // Nothing else owns the root that createPath made. Deleting it takes x and y along.
    delete root;
}

TEST(XMLNode, CopiesAreDeepAndOwnershipFollowsTheTree)
{
    XMLNode root("r");
    root.setAttr("k", "v");
    XMLNode* child = new XMLNode("c", &root);
    child->setChildValue("leaf", "1");

    XMLNode copy(root);
    EXPECT_EQ(copy.getParent(), nullptr);
    EXPECT_EQ(written(copy), written(root));
    copy.findChild("c")->setChildValue("leaf", "2");
    EXPECT_STREQ(child->getChildValue("leaf"), "1");

    // Assigning from an element inside this very tree works on a copy.
    root.assign(*child);
    // The old child is no longer in the tree after the assignment, so child must not be used from
    // here on. That is why leaf is looked up afresh below.
    EXPECT_STREQ(root.getName(), "c");
    EXPECT_EQ(written(root), "<c>\n  <leaf>1</leaf>\n</c>\n");

    // A deleted child leaves its parent's list.
    XMLNode* leaf = root.findChild("leaf");
    // If the node stayed in the list, root would delete it a second time at the end of the test.
    delete leaf;
    EXPECT_EQ(root.childCount(), 0u);

    // adopt moves everything and empties the other.
    XMLNode other("o", "val");
    new XMLNode("moved", &other);
    root.adopt(other);
    EXPECT_STREQ(root.getName(), "o");
    EXPECT_STREQ(root.getValue(), "val");
    // Moving the node is not enough: its parent pointer has to name the new owner, or deleting it
    // later would look in the wrong list.
    EXPECT_EQ(root.findChild("moved")->getParent(), &root);
    EXPECT_STREQ(other.getName(), "");
    EXPECT_EQ(other.childCount(), 0u);
    // An element inside this tree is not adopted (it would be deleted first).
    root.adopt(*root.findChild("moved"));
    EXPECT_STREQ(root.getName(), "o");
    EXPECT_EQ(root.childCount(), 1u);

    // merge adds copies and sets attributes.
    XMLNode extra("e");
    // "K" and "k" are the same attribute, so merging overwrites "old" and the count stays at 1.
    extra.setAttr("K", "new");
    new XMLNode("added", &extra);
    root.setAttr("k", "old");
    root.merge(extra);
    EXPECT_EQ(root.attrCount(), 1u);
    EXPECT_STREQ(root.findAttr("k")->getValue(), "new");
    EXPECT_NE(root.findChild("added"), nullptr);
    EXPECT_NE(extra.findChild("added"), nullptr);
}

TEST(XMLNode, SubtreesAreStoredAndTakenOut)
{
    XMLNode root("r");
    XMLNode tree("Key");
    tree.setChildValue("PubMod", "abc");
    // What is stored is a copy of tree below a child named "Holder". The result points to that
    // copy, so it stays valid independently of tree.
    XMLNode* stored = root.setChildTree("Holder", tree);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->getParent(), root.findChild("Holder"));

    XMLNode out;
    ASSERT_TRUE(root.getChildTree("holder", out));
    EXPECT_EQ(written(out), written(tree));
    // getChildTree fills a separate copy, while getChildFirst gives the stored node itself, which
    // still belongs to root.
    XMLNode* first = nullptr;
    ASSERT_TRUE(root.getChildFirst("Holder", first));
    EXPECT_EQ(first, stored);
    EXPECT_FALSE(root.getChildTree("none", out));

    // Storing a child's own subtree inside itself copies it first.
    XMLNode* holder = root.findChild("Holder");
    root.setChildTree("Holder", *holder);
    // Storing adds to an existing holder and does not replace its content: the earlier "Key" is
    // still there beside the new copy.
    EXPECT_EQ(holder->childCount(), 2u);
}

TEST(XMLNode, RecordsAreStoredAsHexText)
{
    XMLNode root("r");
    ByteRecord record;
    record.bytes = {0x01, 0x02, 0xAB, 0xFF};
    ASSERT_TRUE(root.setChildHexFromFile("ConSvcOpt_You", &record));
    EXPECT_STREQ(root.getChildValue("ConSvcOpt_You"), "0102ABFF");

    ByteRecord back;
    ASSERT_TRUE(root.getChildHexToFile("ConSvcOpt_You", &back));
    EXPECT_EQ(back.bytes, record.bytes);

    // Lower-case digits decode as well.
    root.setChildValue("ConSvcOpt_You", "0a0b");
    ASSERT_TRUE(root.getChildHexToFile("ConSvcOpt_You", &back));
    EXPECT_EQ(back.bytes, (std::vector<unsigned char>{0x0A, 0x0B}));

    // A missing child reads nothing and answers true.
    ByteRecord untouched;
    untouched.bytes = {7};
    // Absent data is not an error, so a caller cannot tell from the result alone whether the
    // record was filled. A null name, by contrast, is refused.
    EXPECT_TRUE(root.getChildHexToFile("absent", &untouched));
    EXPECT_EQ(untouched.reads, 0);
    EXPECT_FALSE(root.getChildHexToFile(nullptr, &untouched));

    // A record that fails to write leaves the stored text as it was.
    ByteRecord failing;
    failing.failWrite = true;
    EXPECT_FALSE(root.setChildHexFromFile("ConSvcOpt_You", &failing));
    EXPECT_STREQ(root.getChildValue("ConSvcOpt_You"), "0a0b");

    // A record that raises while reading gives false.
    ByteRecord raising;
    // The exception must not leave getChildHexToFile; the caller sees only false.
    raising.raiseOnRead = true;
    EXPECT_FALSE(root.getChildHexToFile("ConSvcOpt_You", &raising));
}

TEST(XMLNode, DamagedHexTextIsRefusedBeforeTheRecordReads)
{
    // Several rows have an even length and fail on a character: a letter past F, a blank, the x of
    // a prefix or a sign.
    const char* damaged[] = {"", "0", "ABC", "0G", "G0", "01 2", "0x12", "-1"};
    for (const char* text : damaged) {
        XMLNode root("r");
        root.setChildValue("rec", text);
        ByteRecord record;
        record.bytes = {9};
        EXPECT_FALSE(root.getChildHexToFile("rec", &record)) << text;
        EXPECT_EQ(record.reads, 0) << text;
        EXPECT_EQ(record.bytes, std::vector<unsigned char>{9}) << text;

        XMLNode node("n", text);
        i4SelfCleaningRamFile out;
        // An empty value is a valid stream of no bytes and succeeds here, although the record
        // above refuses it. The other rows fail.
        EXPECT_EQ(node.writeValueHexToFile(&out), *text == '\0') << text;
        // "01 2" begins with a good pair, yet nothing may be written: the text is checked as a
        // whole before any output.
        EXPECT_EQ(out.size(), 0) << text;
    }
}

TEST(XMLNode, ValueHexCarriesTheRestOfAStream)
{
    i4SelfCleaningRamFile in;
    const unsigned char bytes[] = {0xDE, 0xAD, 0x00, 0x01, 0x7F};
    in.write(bytes, sizeof bytes);
    // Reading starts at the current position, so 0xDE is left out and the other four bytes become
    // eight digits. The zero byte among them must not end the data.
    in.seek(1);

    XMLNode node("Directory");
    ASSERT_TRUE(node.setValueHexFromFile(&in));
    EXPECT_STREQ(node.getValue(), "AD00017F");

    i4SelfCleaningRamFile out;
    ASSERT_TRUE(node.writeValueHexToFile(&out));
    ASSERT_EQ(out.size(), 4);
    EXPECT_EQ(std::vector<unsigned char>(out.memoryAt(0), out.memoryAt(0) + 4),
              (std::vector<unsigned char>{0xAD, 0x00, 0x01, 0x7F}));
}
