// Search expressions: matching, the keyword split, the wire form of every
// node kind both ways, and refusal of bad trees.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/records/Meta.h"
#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"
#include "core/records/TagIdTable.h"
#include "share/search/Search.h"
#include "share/search/SearchNode.h"
#include "share_test_util.h"

namespace {

// The tag name is a single byte of value 2, not the digit character; the size cases look up the
// integer tag under this name.
const std::string kSizeName(1, '\x02');

// Makes each tag by name, with TAG_STRING for the first list and TAG_INT for the second, so a case
// can tell text searches from integer compares.
std::unique_ptr<Meta> record(std::initializer_list<std::pair<const char*, const char*>> strings,
                             std::initializer_list<std::pair<const char*, int32_t>> ints = {}) {
    auto meta = std::make_unique<Meta>();
    for (const auto& [name, value] : strings) meta->addTag(MetaTag::makeTag(TAG_STRING, name, value));
    for (const auto& [name, value] : ints) meta->addTag(MetaTag::makeTag(TAG_INT, name, &value));
    return meta;
}

// A null node gives an empty string, which keeps a missing tree distinct from a node that prints
// something.
std::string textOf(const SearchNode* node) {
    std::string out;
    if (node) node->print(out);
    return out;
}

// Returns the raw bytes of a node. A failed write is reported by the EXPECT, but the bytes written
// so far are still returned.
std::string wireOf(const SearchNode& node) {
    WriteStream out;
    EXPECT_TRUE(node.toNetwork(&out));
    return out.bytes();
}

// These helpers return new nodes. Once a child is passed to both, the tests keep no other pointer
// to it and hold only the root.
SearchNode* find(const char* text) { return new SN_FindStr(text); }
SearchNode* both(SearchNode* l, SearchNode* r, int32_t op = SEARCH_AND) { return new SN_Compound(l, r, op); }

}  // namespace

// Every tree is matched against the same four records. The numbers record has no string tag and
// the empty record has only an empty one, so together they show what a compare does when there is
// no text to search or no tag of that name.
TEST(SearchMatch, TreesAgainstRecords) {
    auto beatles = record({{"\x01", "Yesterday.mp3"}, {"Artist", "The Beatles"}}, {{"\x02", 1000}});
    auto who = record({{"\x01", "Live at Leeds"}, {"Artist", "The Who"}}, {{"\x02", 999}, {"Year", 1970}});
    auto numbers = record({}, {{"Track", 123}});
    auto empty = record({{"Artist", ""}});
    const Meta* records[] = {beatles.get(), who.get(), numbers.get(), empty.get()};

    // Each case holds a function that builds its tree, so nodes are created only when the case
    // runs. A compare on an absent tag is false even for "not equal": size != 999 matches beatles
    // with 1000, but neither record without a size.
    struct Case {
        const char* what;
        std::function<SearchNode*()> tree;
        bool expected[4];  // beatles, who, numbers, empty
    } cases[] = {
        {"find in any string tag", [] { return find("beat"); }, {true, false, false, false}},
        {"find ignores case", [] { return find("LEEDS"); }, {false, true, false, false}},
        {"find never looks at integers", [] { return find("123"); }, {false, false, false, false}},
        {"empty text is in every non-empty value", [] { return find(""); }, {true, true, false, false}},
        {"string compare by exact tag name", [] { return new SN_StrTagCompare("Artist", "WHO"); },
         {false, true, false, false}},
        {"string compare name is case-sensitive", [] { return new SN_StrTagCompare("artist", "who"); },
         {false, false, false, false}},
        {"size >= 1000", [] { return new SN_IntTagCompare(kSizeName.c_str(), 1000, SEARCH_GREATER_EQUAL); },
         {true, false, false, false}},
        {"size < 1000", [] { return new SN_IntTagCompare(kSizeName.c_str(), 1000, SEARCH_LESS); },
         {false, true, false, false}},
        {"size != 999", [] { return new SN_IntTagCompare(kSizeName.c_str(), 999, SEARCH_NOT_EQUAL); },
         {true, false, false, false}},
        {"Year = 1970", [] { return new SN_IntTagCompare("Year", 1970, SEARCH_EQUAL); },
         {false, true, false, false}},
        {"Year > 1969, <= 1970", [] {
             // Two compares under one "and" form a range. Year 1970 is above 1969 and not above
             // 1970, so who passes; the other records have no Year and fail on both sides.
             return both(new SN_IntTagCompare("Year", 1969, SEARCH_GREATER),
                         new SN_IntTagCompare("Year", 1970, SEARCH_LESS_EQUAL));
         }, {false, true, false, false}},
        {"or", [] { return both(find("yesterday"), find("leeds"), SEARCH_OR); }, {true, true, false, false}},
        {"and not", [] { return both(find("the"), find("who"), SEARCH_AND_NOT); }, {true, false, false, false}},
        {"xor", [] { return both(find("the"), find("live"), SEARCH_XOR); }, {true, false, false, false}},
        {"not and", [] { return both(find("beatles"), find("the"), SEARCH_NOT_AND); }, {false, true, false, false}},
        {"match all", [] { return new SN_MatchAll(); }, {true, true, true, true}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<SearchNode> tree(c.tree());
        for (int i = 0; i < 4; ++i) EXPECT_EQ(tree->match(records[i]), c.expected[i]) << c.what << ", record " << i;
        // The clone is checked by its printed form only, while the original tree is the one
        // matched.
        std::unique_ptr<SearchNode> copy(tree->clone());
        EXPECT_EQ(textOf(copy.get()), textOf(tree.get())) << c.what;
    }
}

TEST(SearchMatch, UnknownOperatorsAreReportedAndNeverMatch) {
    RecordingUI ui;
    auto meta = record({{"Artist", "x"}}, {{"Year", 1}});
    // Both children match anything, so the false result can come only from the operator 7.
    SN_Compound seven(new SN_MatchAll(), new SN_MatchAll(), 7);
    EXPECT_FALSE(seven.match(meta.get()));
    EXPECT_EQ(ui.andLog, "Unknown Operation in Search");

    ui.andLog.clear();
    SN_Compound negative(new SN_MatchAll(), new SN_MatchAll(), -1);
    EXPECT_FALSE(negative.match(meta.get()));
    EXPECT_EQ(ui.andLog, "Unknown Operation in Search");

    ui.andLog.clear();
    // The record has Year = 1, equal to the compared value, so the tag is found and the unknown
    // operator 9 alone decides the result.
    SN_IntTagCompare odd("Year", 1, 9);
    EXPECT_FALSE(odd.match(meta.get()));
    EXPECT_EQ(ui.andLog, "Unknown Operation in SN_IntTagCompare");

    // and short-circuits: a false left side never evaluates the right.
    ui.andLog.clear();
    // The right side carries operator 7, which would be reported if it were evaluated. An empty
    // log therefore proves that the false left side ended the match.
    SN_Compound guarded(find("zzz"), new SN_Compound(new SN_MatchAll(), new SN_MatchAll(), 7), SEARCH_AND);
    EXPECT_FALSE(guarded.match(meta.get()));
    EXPECT_EQ(ui.andLog, "");
}

// The split moves one required word from the tree into the keyword and leaves the rest as the
// tree. For "alpha beta gamma" the keyword is alpha and the tree becomes gamma & beta, with the
// later word on the left. The tree's text for a search with nothing left is "*wendrel*", not
// empty, so root() still gives a node.
TEST(SearchSplit, FirstKeywordIsTakenOutOfTheTree) {
    struct Case {
        const char* what;
        std::function<void(Search&)> build;
        const char* keyword;
        const char* tree;
    } cases[] = {
        {"three words", [](Search& s) { s.addNode(find("alpha beta gamma"), SEARCH_AND); }, "alpha",
         " ( gamma & beta ) "},
        {"one word", [](Search& s) { s.addNode(find("alpha"), SEARCH_AND); }, "alpha", "*wendrel*"},
        {"trailing space repeats the word", [](Search& s) { s.addNode(find("alpha "), SEARCH_AND); }, "alpha",
         "alpha"},
        {"runs of spaces", [](Search& s) { s.addNode(find("  Alpha   beta"), SEARCH_AND); }, "alpha", "beta"},
        {"no word", [](Search& s) { s.addNode(find("   "), SEARCH_AND); }, "", "*wendrel*"},
        {"rock and live chain",
         [](Search& s) {
             // Three nodes joined by "and" form a chain. Taking rock out removes its whole node,
             // and the two that remain are joined directly.
             s.addNode(find("rock"), SEARCH_AND);
             s.addNode(find("live"), SEARCH_AND);
             s.addNode(new SN_StrTagCompare("Artist", "x"), SEARCH_AND);
         },
         "rock", " ( live & Artist=x ) "},
        {"an or-tree does not split",
         [](Search& s) {
             // A record can match a | b without containing a, so neither word is required and
             // taking one out would change what the search finds. The keyword stays empty and the
             // tree whole.
             s.addNode(find("a"), SEARCH_AND);
             s.addNode(find("b"), SEARCH_OR);
         },
         "", " ( a | b ) "},
        {"no tree", [](Search&) {}, "", "*wendrel*"},
    };
    for (const Case& c : cases) {
        Search search;
        c.build(search);
        // The keyword is asked for before the tree is read, because the expected tree is the one
        // with the keyword already removed.
        EXPECT_STREQ(search.getText().c_str(), c.keyword) << c.what;
        EXPECT_EQ(textOf(search.root()), c.tree) << c.what;
    }

    // A word longer than 255 bytes is cut and ends the split.
    Search longWords;
    // After "first" is taken, the 300-letter word keeps 255 letters. The other 45 and the word
    // "last" leave no trace in the tree.
    longWords.addNode(find(("first " + std::string(300, 'w') + " last").c_str()), SEARCH_AND);
    EXPECT_STREQ(longWords.getText().c_str(), "first");
    EXPECT_EQ(textOf(longWords.root()), std::string(255, 'w'));

    // A keyword set beforehand is kept and the tree left alone.
    Search preset;
    // The text has to be set before getText is called; both words then stay in the node.
    preset.setText("given");
    preset.addNode(find("alpha beta"), SEARCH_AND);
    EXPECT_STREQ(preset.getText().c_str(), "given");
    EXPECT_EQ(textOf(preset.root()), "alpha beta");
}

// A node starts with its type byte: 0 compound, 1 find, 2 string compare, 3 integer compare, 4
// match all. A compound adds an operator byte, then its left and right child. A string compare
// puts its value before the tag name, and searched text is written in lower case while tag names
// keep theirs. The integer -2 travels as 0xFFFFFFFE.
TEST(SearchWire, EveryNodeKindWritesAndReadsItsBytes) {
    struct Case {
        const char* what;
        std::function<SearchNode*()> node;
        std::string bytes;
        uint32_t cost;
    } cases[] = {
        {"find", [] { return find("Abc"); }, Bytes().u8(1).str("abc").s, 10},
        {"string compare", [] { return new SN_StrTagCompare("Artist", "Who"); },
         Bytes().u8(2).str("who").str("Artist").s, 3},
        {"int compare", [] { return new SN_IntTagCompare(kSizeName.c_str(), -2, SEARCH_LESS_EQUAL); },
         Bytes().u8(3).u32(0xFFFFFFFE).u8(4).str(kSizeName).s, 1},
        {"match all", [] { return new SN_MatchAll(); }, Bytes().u8(4).s, 0},
        {"compound", [] { return both(find("a"), new SN_MatchAll(), SEARCH_XOR); },
         Bytes().u8(0).u8(3).u8(1).str("a").u8(4).s, 10},
    };
    for (const Case& c : cases) {
        std::unique_ptr<SearchNode> node(c.node());
        EXPECT_EQ(hexOf(wireOf(*node)), hexOf(c.bytes)) << c.what;
        // netSize has to agree with the bytes really written, since it is computed without the
        // stream.
        EXPECT_EQ(node->netSize(), c.bytes.size()) << c.what;
        EXPECT_EQ(node->cost(), c.cost) << c.what;
        ReadStream in(c.bytes);
        std::unique_ptr<SearchNode> back(SearchNode::fromNetwork(&in));
        ASSERT_NE(back, nullptr) << c.what;
        EXPECT_EQ(back->type(), node->type()) << c.what;
        EXPECT_EQ(textOf(back.get()), textOf(node.get())) << c.what;
        // The reader must stop exactly at the end of a node, because in a compound the next child
        // begins at that byte.
        EXPECT_EQ(in.tell(), in.size()) << c.what;
    }
}

TEST(SearchWire, ReceivedTextsAreCutToTwoHundredBytesAndLowerCased) {
    const std::string longText(300, 'Q');
    Bytes b;
    // This is a compound with operator 0 whose children are a find and a string compare, each with
    // a 300-byte text.
    b.u8(0).u8(0).u8(1).str(longText).u8(2).str(longText).str("TagName");
    ReadStream in(b.s);
    std::unique_ptr<SearchNode> tree(SearchNode::fromNetwork(&in));
    ASSERT_NE(tree, nullptr);
    // The casts here and below are unchecked and rely on the type bytes written above.
    auto* compound = static_cast<SN_Compound*>(tree.get());
    EXPECT_EQ(static_cast<SN_FindStr*>(compound->left())->text().c_str(), std::string(200, 'q'));
    auto* compare = static_cast<SN_StrTagCompare*>(compound->right());
    EXPECT_EQ(compare->value().c_str(), std::string(200, 'q'));
    EXPECT_STREQ(compare->tagName().c_str(), "TagName");
    // Only 200 bytes of each text are kept, but all 300 must be consumed. Otherwise the second
    // child would be read from the middle of the first text.
    EXPECT_EQ(in.tell(), in.size());
}

TEST(SearchWire, BadTreesReadAsNoTree) {
    // Builds a tree that grows down its left side: depth - 1 compound headers, the innermost leaf,
    // then one right leaf for each compound. Depth 3 gives 0 0 0 0 4 4 4, and depth 1 is a lone
    // match-all byte.
    auto nested = [](int depth) {
        Bytes b;
        for (int i = 1; i < depth; ++i) b.u8(0).u8(0);
        b.u8(4);
        for (int i = 1; i < depth; ++i) b.u8(4);
        return b.s;
    };
    // The cut-short cases end inside a node: a text announces 10 bytes but has 3, and an integer
    // compare stops after its value. The last two cases mark the limit, with 64 levels accepted
    // and 65 refused.
    struct Case {
        const char* what;
        std::string bytes;
        bool readable;
    } cases[] = {
        {"type 5", Bytes().u8(5).s, false},
        {"type 255", Bytes().u8(255).s, false},
        {"empty", "", false},
        {"compound missing its right child", Bytes().u8(0).u8(0).u8(4).s, false},
        {"compound with a bad child", Bytes().u8(0).u8(0).u8(4).u8(9).s, false},
        {"text cut short", Bytes().u8(1).u16(10).raw("abc").s, false},
        {"int compare cut short", Bytes().u8(3).u32(1).s, false},
        {"64 levels", nested(64), true},
        {"65 levels", nested(65), false},
    };
    for (const Case& c : cases) {
        ReadStream in(c.bytes);
        std::unique_ptr<SearchNode> node(SearchNode::fromNetwork(&in));
        EXPECT_EQ(node != nullptr, c.readable) << c.what;

        // The search starts with an old tree and old values to show that fromNetwork replaces them
        // even when it fails: the root becomes null, the id -1 and the request value 0.
        Search search;
        search.setId(5);
        search.setRequestValue(6);
        search.setText("old");
        search.addNode(new SN_MatchAll(), SEARCH_AND);
        // The first stream has already been read, so the second parse needs a fresh one over the
        // same bytes.
        ReadStream again(c.bytes);
        EXPECT_EQ(search.fromNetwork(&again), c.readable) << c.what;
        EXPECT_EQ(search.root() != nullptr, c.readable) << c.what;
        EXPECT_EQ(search.getId(), -1);
        EXPECT_EQ(search.getRequestValue(), 0u);
    }

    // A compound without both children cannot be written.
    SN_Compound half(find("a"), nullptr, SEARCH_AND);
    WriteStream out;
    EXPECT_FALSE(half.toNetwork(&out));
    // A search without a tree cannot be written either, and its size is reported as 0.
    Search none;
    EXPECT_FALSE(none.toNetwork(&out));
    EXPECT_EQ(none.networkSize(), 0u);
}

TEST(SearchObject, CopyClonesTheTreeButNotTheText) {
    Search original;
    original.setText("kw");
    original.setId(12);
    original.setOwnerValue(3);
    original.addNode(find("a"), SEARCH_AND);
    original.addNode(find("b"), SEARCH_OR);
    Search copy(original);
    // The check allows either result, but rules out "kw", the text set on the original.
    EXPECT_TRUE(copy.getText().isEmpty() || copy.getText() == "a");  // split from its own tree
    EXPECT_EQ(copy.getId(), 12);
    EXPECT_EQ(copy.getOwnerValue(), 3u);
    // Different roots mean that changing or deleting one search leaves the other's tree alone.
    EXPECT_NE(copy.root(), original.root());
    EXPECT_EQ(original.toText(), "search(  ( a | b )  )");
    // The compound takes 2 bytes for type and operator; each find takes 4: type, a two-byte length
    // and one letter. The text "kw" adds nothing.
    EXPECT_EQ(original.networkSize(), 2u + 4u + 4u);

    // Reference counting: the last release deletes the search.
    auto* counted = new Search();
    // A new search starts without a reference, so two addRef calls are balanced by two releases.
    // After the second one returns true, the pointer must not be used or deleted.
    counted->addRef();
    counted->addRef();
    EXPECT_FALSE(counted->release());
    EXPECT_TRUE(counted->release());
}
