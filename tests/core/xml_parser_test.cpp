#include <gtest/gtest.h>

#include <string>

#include "core/xml/XMLNode.h"
#include "core/xml/XMLParser.h"
#include "core/xml/XMLWriter.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/string/i4_str.h"

namespace {

std::string written(const XMLNode& node)
{
    i4_str text;
    node.writeToString(text);
    return text.c_str();
}

// The message of the i4_err that parsing raises, or "" when none is raised.
std::string parseError(const std::string& text, bool strict = false)
{
    XMLParser parser;
    parser.setStrict(strict);
    try {
        parser.parse(text.c_str());
    } catch (const i4_err& e) {
        return e.message();
    }
    return "";
}

// Parses text and prints the tree back; "(none)" when it holds no element.
std::string reparsed(const std::string& text)
{
    XMLParser parser;
    XMLNode* root = parser.parse(text.c_str());
    return root ? written(*root) : "(none)";
}

} // namespace

TEST(XMLParser, ReadsDocumentsAsTheDialectDefines)
{
    struct Case {
        const char* input;
        const char* tree;  // as printed by the writer
    };
    const Case cases[] = {
        // Attribute names compare without case: the later value replaces.
        {"<a x=\"1\" X=\"2\"/>", "<a x=\"2\" />\n"},
        // Text is trimmed, entities decoded, and escaped again on output.
        {"<a>  b &amp; c  </a>", "<a>b &amp; c</a>\n"},
        {"<a>&#65;&lt;&gt;&quot;&apos;</a>", "<a>A&lt;&gt;&quot;&apos;</a>\n"},
        // The last text run of an element wins.
        {"<a><b/>tail</a>", "<a>\n  <b />\n  tail\n</a>\n"},
        {"<a>x<b/>y</a>", "<a>\n  <b />\n  y\n</a>\n"},
        // Declarations are skipped, also inside an element.
        {"<?xml version=\"1.0\"?>\n<a/>", "<a />\n"},
        {"<a><?pi data?>v</a>", "<a>v</a>\n"},
        // A closing tag closes the current element whatever its name.
        {"<a><b></c>t</a>", "<a>\n  <b />\n  t\n</a>\n"},
        // Parsing resumes right after a comment: the next tag is whole.
        {"<a><!-- note --><b/></a>", "<a>\n  <b />\n</a>\n"},
        {"<a><!--x--->v</a>", "<a>v</a>\n"},
        // An unquoted form with blanks around the missing '=' is accepted.
        {"<a b \"1\">", "<a b=\"1\" />\n"},
        // Elements after the first top-level one are not part of the result.
        {"<a/><b/>", "<a />\n"},
        // A missing closing tag leaves the element open to the end.
        {"<a><b>v", "<a>\n  <b>v</b>\n</a>\n"},
        // Nothing but text, a DOCTYPE first, or a comment alone: no element.
        {"just text", "(none)"},
        {"<!DOCTYPE a><a/>", "(none)"},
        {"<!-- only -->", "(none)"},
        {"", "(none)"},
    };
    for (const Case& c : cases) EXPECT_EQ(reparsed(c.input), c.tree) << c.input;
}

TEST(XMLParser, RefusesMalformedAttributesAndEntities)
{
    const std::string noQuote =
        "Malformed XML Attribute - string literal expected, but no beginning quote (\") found. "
        "Was analysing: ";
    struct Case {
        const char* input;
        std::string message;
    };
    const Case cases[] = {
        // The tag ends at the first '>', inside the value.
        {"<a b=\"1 > 2\">", noQuote + "b=\"1 > 2\">"},
        {"<a b='1'>", noQuote + "b='1'>"},
        {"<a b=\"1>", noQuote + "b=\"1>"},
        {"<a b>", "Malformed XML Attribute. Was analysing: b>"},
        {"<a>&#x41;</a>", "Invalid &entity; while parsing XML"},
        {"<a>&nbsp;</a>", "Invalid &entity; while parsing XML"},
        {"<a>&#65</a>", "Invalid &entity; while parsing XML"},
        {"<a>&</a>", "Invalid &entity; while parsing XML"},
        {"<a b=\"&amp\"/>", "Invalid &entity; while parsing XML"},
    };
    for (const Case& c : cases) EXPECT_EQ(parseError(c.input), c.message) << c.input;
}

TEST(XMLParser, ErrorQuotesAtMost200BytesOfWhatRemains)
{
    // The quote is an argument, so a '%' in the input is printed as it is.
    std::string attribute = "%s%n" + std::string(300, 'x');
    std::string message = parseError("<a " + attribute + ">");
    EXPECT_EQ(message, "Malformed XML Attribute. Was analysing: " + attribute.substr(0, 200));

    // At the very end of the input only the bytes present are quoted.
    EXPECT_EQ(parseError("<a %"), "Malformed XML Attribute. Was analysing: %");
}

TEST(XMLParser, StrictModeRefusesWhatIsNotOneWellFormedDocument)
{
    const char* bad[] = {
        "<AppOptions>\n  <a>1</a>\n  <b>2",  // truncated inside the text
        "<AppOptions>\n  <a>1</a>\n  <b",    // truncated inside a tag
        "<AppOptions><a>1</a>",              // root never closed
        "<AppOptions><a>1</b></AppOptions>", // mismatched closing tag
        "</AppOptions>",                     // stray closing tag
        "<a/><b/>",                          // second root
        "garbage",                           // text outside the root
        "<a/>trailing",
        "<a><!-- unterminated </a>",
        "<!DOCTYPE a><a/>",
        "<?xml version=\"1.0\"",
    };
    for (const char* text : bad) EXPECT_NE(parseError(text, true), "") << text;

    const char* good[] = {
        "<?xml version=\"1.0\"?>\n<a x=\"1\">\n  <!-- c -->\n  <B>v</b>\n  <c />\n</A>\n",
        "",
        "  \n",
    };
    for (const char* text : good) EXPECT_EQ(parseError(text, true), "") << text;
}

TEST(XMLParser, RefusesNestingBeyondTheLimit)
{
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += "<a>";
        return text;
    };
    EXPECT_EQ(parseError(nested(XMLParser::kMaxDepth)), "");
    EXPECT_NE(parseError(nested(XMLParser::kMaxDepth + 1)), "");
}

TEST(XMLParser, ParseIntoMovesTheRootIntoTheNode)
{
    XMLNode node("AppOptions");
    XMLParser parser;
    ASSERT_EQ(parser.parseInto("<Other k=\"v\"><x>1</x></Other>", &node), &node);
    EXPECT_STREQ(node.getName(), "Other");
    EXPECT_STREQ(node.getChildValue("x"), "1");
    EXPECT_EQ(node.getChildAt(0)->getParent(), &node);

    // No element: null, and the node stays as it was.
    EXPECT_EQ(parser.parseInto("<!-- nothing -->", &node), nullptr);
    EXPECT_STREQ(node.getName(), "Other");
    EXPECT_EQ(node.childCount(), 1u);
}

TEST(XMLParser, ParseFileReadsTheRestOfTheStream)
{
    std::string bytes = "skip<a><b>2</b></a>";
    i4SelfCleaningRamFile stream;
    stream.write(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.seek(4);

    XMLNode node;
    XMLParser parser;
    ASSERT_EQ(parser.parseFile(&stream, &node), &node);
    EXPECT_STREQ(node.getChildValue("b"), "2");

    // Nothing left to read.
    XMLNode other("keep");
    EXPECT_EQ(parser.parseFile(&stream, &other), nullptr);
    EXPECT_STREQ(other.getName(), "keep");
}

TEST(XMLWriter, PrintsIndentedElements)
{
    XMLNode a("a");
    a.setAttr("k", "v");
    new XMLNode("b", &a);
    a.findChild("b")->setValue("1");
    new XMLNode("c", &a);
    EXPECT_EQ(written(a), "<a k=\"v\">\n  <b>1</b>\n  <c />\n</a>\n");

    // A value beside children goes after them; an indent prefixes each line.
    a.setValue("text");
    i4_str text;
    a.writeToString(text, "\t");
    EXPECT_STREQ(text.c_str(), "\t<a k=\"v\">\n\t  <b>1</b>\n\t  <c />\n\t  text\n\t</a>\n");
}

TEST(XMLWriter, EscapesSoThatValuesReadBackUnchanged)
{
    struct Case {
        const char* value;
        const char* escaped;
    };
    const Case cases[] = {
        {" b ", "&#32;b&#32;"},
        {"\tx y\n", "&#9;x y&#10;"},
        {"<&>\"'", "&lt;&amp;&gt;&quot;&apos;"},
        {"   ", "&#32;&#32;&#32;"},
        {"", ""},
    };
    for (const Case& c : cases) {
        i4_str escaped;
        xmlEscape(c.value, escaped);
        EXPECT_STREQ(escaped.c_str(), c.escaped) << c.value;

        // Through the writer and the parser, as element text and attribute.
        XMLNode node("n", c.value);
        node.setAttr("a", c.value);
        XMLParser parser;
        XMLNode* back = parser.parse(written(node).c_str());
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(back->getValue(), c.value);
        i4_str attr;
        ASSERT_TRUE(back->getAttr("a", attr));
        EXPECT_STREQ(attr.c_str(), c.value);
    }
}

TEST(XMLWriter, WrittenTreeReadsBackToTheSameText)
{
    XMLNode root("AppOptions");
    root.setChildValue("logFileName", "my log.txt");
    root.setChildInt("enableVerbose", 1);
    XMLNode* group = new XMLNode("Group", &root);
    group->setAttr("name", "a \"b\" & c");
    group->setChildValue("inner", " <spaced> ");
    new XMLNode("empty", group);

    std::string first = written(root);
    XMLParser parser;
    parser.setStrict(true);
    XMLNode* back = parser.parse(first.c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(written(*back), first);
}
