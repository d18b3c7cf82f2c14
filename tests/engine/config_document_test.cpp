/*
 * Checks how ConfigDocument loads XML and how the free helpers read and convert what it holds.
 * Each document comes from a byte array through parse, or from a sandbox file through loadFile.
 * Failures are caught as Exception by errorOf and compared by their message text. The load tests
 * cover encodings, malformed input, external entities and the bound on entity expansion. The tree
 * tests cover lookups that create missing elements and attributes, and stateText. The conversion
 * tests cover toInteger, toNumber, toBoolean and toMinutes under a decimal separator fixed by
 * test::ScopedDecimalSeparator.
 */
#include "engine/config_document.h"
#include "platform/exceptions.h"
#include "platform/regional_settings.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/qt_print.h"

#include <QFile>
#include <QStringEncoder>
#include <gtest/gtest.h>

using namespace vq;

namespace
{

// The caller owns the returned document; tests that expect a failure drop it inside errorOf.
std::unique_ptr<ConfigDocument> parse(const QByteArray &xml)
{
    return ConfigDocument::loadMemory(xml);
}

// Only Exception is caught, so any other exception type escapes and fails the test. "<no error>"
// is returned when f completes, and expected-failure checks compare against that text.
QString errorOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const Exception &e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

} // namespace

TEST(ConfigDocumentLoad, EncodingsAndBlankText)
{
    const QString caption = QStringLiteral("Čidlo v hale, teplota žlutého koně");

    // windows-1250 named by the declaration.
    QByteArray cp1250 =
        "<?xml version=\"1.0\" encoding=\"windows-1250\"?>\n<root>\n  <VQ caption=\"";
    // isValid is false when Qt offers no such codec; the assertion stops the test before it
    // compares text that could not be encoded.
    QStringEncoder encoder("windows-1250");
    ASSERT_TRUE(encoder.isValid());
    cp1250 += QByteArray(encoder.encode(caption));
    cp1250 += "\"/>\n</root>\n";
    auto doc = parse(cp1250);
    // The newline and indentation before VQ must have been dropped on load, otherwise the first
    // child would be a text node.
    xmlNodePtr vq = doc->documentElement()->children;
    ASSERT_NE(vq, nullptr);
    EXPECT_EQ(nodeName(vq), "VQ"); // whitespace text between elements is gone
    EXPECT_EQ(vq->next, nullptr);
    EXPECT_EQ(attributeText(vq, "caption"), caption);

    // UTF-16 without a declaration, recognised by its byte-order mark.
    QStringEncoder utf16(QStringEncoder::Utf16LE, QStringEncoder::Flag::WriteBom);
    // WriteBom puts a byte-order mark before the little-endian text; since there is no
    // declaration, the encoding can only be told from that mark.
    const QByteArray wide = utf16.encode(QStringLiteral("<root><vq caption=\"") + caption +
                                         QStringLiteral("\"/></root>"));
    doc = parse(wide);
    EXPECT_EQ(attributeText(doc->documentElement()->children, "caption"), caption);

    // UTF-8 without a declaration.
    doc = parse(QStringLiteral("<r a=\"%1\"/>").arg(caption).toUtf8());
    EXPECT_EQ(attributeText(doc->documentElement(), "a"), caption);
}

TEST(ConfigDocumentLoad, NotWellFormedRaisesWithParserMessage)
{
    // The inputs are empty, whitespace only, a mismatched tag, an unclosed tag, two root elements
    // and an unknown declared encoding; each must raise with a non-empty message.
    for (const QByteArray &bad :
         {QByteArray(""), QByteArray("   "), QByteArray("<a><b></a>"), QByteArray("<a>"),
          QByteArray("<a/><b/>"), QByteArray("<?xml version=\"1.0\" encoding=\"no-such\"?><a/>")}) {
        const QString message = errorOf([&] { parse(bad); });
        EXPECT_NE(message, "<no error>") << bad.constData();
        EXPECT_FALSE(message.isEmpty());
    }
    // Only the mismatched-tag case checks wording, which shows the parser's own message is passed
    // through.
    EXPECT_TRUE(errorOf([] { parse("<a><b></a>"); }).contains("mismatch"));
}

TEST(ConfigDocumentLoad, FileAndEntitiesStayLocal)
{
    test::Sandbox sandbox;
    const QString secret = sandbox.filePath("secret.txt");
    // The temporary QFile creates the file and closes it at once; the block below writes the
    // marker text into it.
    QFile(secret).open(QIODevice::WriteOnly);
    {
        QFile f(secret);
        f.open(QIODevice::WriteOnly);
        f.write("TOPSECRET");
    }
    const QString path = sandbox.filePath("c.xml");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The document type declares an external entity that points at the marker file through a file
    // URL, and the content references it.
    f.write(QStringLiteral("<!DOCTYPE r [<!ENTITY x SYSTEM \"file://%1\">]><r a=\"1\">&x;</r>")
                .arg(secret)
                .toUtf8());
    f.close();
    auto doc = ConfigDocument::loadFile(path);
    // Loading succeeds, but the external file's text must not appear in the tree.
    EXPECT_FALSE(nodeXml(doc->documentElement()).contains("TOPSECRET"));
    // A file that does not exist raises instead of giving an empty document.
    EXPECT_NE(errorOf([&] { ConfigDocument::loadFile(sandbox.filePath("missing.xml")); }),
              "<no error>");
}

// Entities declared in the document's type and their references, with character references,
// still read as written; what all references together expand to is bounded, in attributes (read
// anew at each use) as in content, however the text is nested.
TEST(ConfigDocumentLoad, EntityExpansionIsBounded)
{
    const auto repeat = [](const QByteArray &text, int times) {
        QByteArray out;
        for (int i = 0; i < times; ++i)
            out += text;
        return out;
    };
    // 1024 references to this 1024-byte entity expand to exactly 1048576 bytes, the bound.
    const QByteArray kB(1024, 'k');

    // deg mixes a character reference with text; s holds a character reference and &amp;; r's
    // value becomes &s;! once &#38; is read, so it refers to s.
    auto doc = parse("<!DOCTYPE r [<!ENTITY deg \"&#176;C\"><!ENTITY s \"x&#65;&amp;y\">"
                     "<!ENTITY r \"&#38;s;!\">]><r a=\"&deg; &s; &r; &#x41;&lt;\">&s;</r>");
    EXPECT_EQ(attributeText(doc->documentElement(), "a"), QStringLiteral("°C xA&y xA&y! A<"));
    // Up to the bound itself.
    doc = parse("<!DOCTYPE r [<!ENTITY e \"" + kB + "\">]><r a=\"" + repeat("&e;", 1024) + "\"/>");
    // 1024 × 1024 = 1048576 characters are accepted, so reaching the bound exactly is allowed.
    EXPECT_EQ(attributeText(doc->documentElement(), "a").size(), 1024 * 1024);

    // Each case gives its scenario, its document and the exact message. The message names the
    // bound in bytes, the reference at which the total passed it, and that reference's line.
    const struct {
        const char *what;
        QByteArray xml;
        QString reason;
    } refused[] = {
        {"a caption that refers to a large entity many times",
         "<!DOCTYPE c [<!ENTITY e \"" + QByteArray(100 * 1024, 'x') + "\">]>\n<c><VQ caption=\"" +
             repeat("&e;", 2000) + "\"/></c>",
         "Entity expansion exceeds 1048576 bytes at reference &e; (line 2)"},
        {"one byte beyond the bound",
         "<!DOCTYPE r [<!ENTITY e \"" + kB + "\"><!ENTITY one \"1\">]><r a=\"" +
             repeat("&e;", 1024) + "&one;\"/>",
         "Entity expansion exceeds 1048576 bytes at reference &one; (line 1)"},
        {"references spread over attributes and content",
         "<!DOCTYPE r [<!ENTITY e \"" + QByteArray(100 * 1024, 'x') + "\">]><r>" +
             repeat("<a b=\"&e;\">&e;</a>", 6) + "</r>",
         "Entity expansion exceeds 1048576 bytes at reference &e; (line 1)"},
        {"nested entities",
         "<!DOCTYPE r [<!ENTITY c \"" + QByteArray(100 * 1024, 'x') +
             "\"><!ENTITY b \"&c;&c;\"><!ENTITY a \"&b;&b;\">]><r a=\"&a;&a;&a;\"/>",
         "Entity expansion exceeds 1048576 bytes at reference &a; (line 1)"},
        {"references made by character references",
         "<!DOCTYPE r [<!ENTITY b \"" + QByteArray(100 * 1024, 'x') +
             "\"><!ENTITY a \"&#38;b;&#38;b;\">]><r a=\"" + repeat("&a;", 6) + "\"/>",
         "Entity expansion exceeds 1048576 bytes at reference &a; (line 1)"},
    };
    // Worked totals: 2000 references to 102400 bytes pass the bound at the eleventh (1126400). The
    // bound plus &one; is 1048577. Six elements with two references each reach 1228800. a = 2b =
    // 4c = 409600, so the third &a; reaches 1228800. a becomes &b;&b; = 204800, so the sixth &a;
    // reaches 1228800.
    for (const auto &c : refused)
        EXPECT_EQ(errorOf([&] { parse(c.xml); }), c.reason) << c.what;
}

TEST(ConfigDocumentTree, LookupsByNameAndCase)
{
    // There are two SMTP elements and one smtp element, plus a comment between the elements and
    // Condition.
    auto doc = parse("<Root><SMTP address=\"a\"/><smtp address=\"b\"/><SMTP address=\"c\"/>"
                     "<!-- note --><Condition><max value=\"30\"/></Condition></Root>");
    xmlNodePtr root = doc->documentElement();

    // Exact lookups: first of the name; another case is another name.
    EXPECT_EQ(attributeText(childElement(root, "SMTP"), "address"), "a");
    // findChildElement returns null when nothing matches, whereas childElement creates the
    // element.
    EXPECT_EQ(findChildElement(root, "Smtp"), nullptr);

    // Any-case names.
    xmlNodePtr condition = nullptr;
    int elements = 0;
    // childNodes also yields the comment, so the count filters by node type: three SMTP-named
    // elements plus Condition give 4.
    for (xmlNodePtr child : childNodes(root)) {
        if (hasNameAnyCase(child, "CONDITION"))
            condition = child;
        elements += child->type == XML_ELEMENT_NODE;
    }
    ASSERT_NE(condition, nullptr);
    EXPECT_EQ(elements, 4);
    EXPECT_EQ(upperName(condition), "CONDITION");
    // The fourth child is the comment; hasNameAnyCase does not match it, even when given that name
    // spelled in upper case.
    EXPECT_EQ(nodeName(root->children->next->next->next), "#comment");
    EXPECT_FALSE(hasNameAnyCase(root->children->next->next->next, "#COMMENT"));

    // A missing element is created empty in memory, once.
    EXPECT_EQ(findChildElement(condition, "min"), nullptr);
    // childElement appends an empty min after max, and a second call returns that same node rather
    // than adding another.
    xmlNodePtr min = childElement(condition, "min");
    ASSERT_NE(min, nullptr);
    EXPECT_EQ(childElement(condition, "min"), min);
    EXPECT_EQ(nodeXml(condition), "<Condition><max value=\"30\"/><min/></Condition>");

    // A missing attribute reads as empty and is created empty.
    EXPECT_FALSE(hasAttribute(min, "value"));
    // Reading the missing attribute creates it with an empty value, which nodeXml then shows.
    EXPECT_EQ(attributeText(min, "value"), "");
    EXPECT_TRUE(hasAttribute(min, "value"));
    EXPECT_EQ(nodeXml(min), "<min value=\"\"/>");
    // "Value" is a different name from "value", so this reads empty and creates that attribute on
    // max in memory.
    EXPECT_EQ(attributeText(childElement(condition, "max"), "Value"), ""); // case-sensitive

    // rootElement climbs from the nested node up to the document element.
    EXPECT_EQ(rootElement(min), root);
}

TEST(ConfigDocumentTree, StateText)
{
    // Each child holds a different kind of content: an entity in text, nothing, CDATA, text split
    // by a comment, text followed by CDATA, a child element, whitespace only, and a whitespace
    // CDATA section.
    auto doc = parse("<c><min>Too cold &amp; dark</min><normal/><max><![CDATA[<hot>]]></max>"
                     "<error>a<!-- x -->b</error><off>x<![CDATA[y]]></off><e2><b/></e2>"
                     "<e3></e3><e4> \r\n\t</e4><e5><![CDATA[ ]]></e5></c>");
    xmlNodePtr c = doc->documentElement();
    EXPECT_EQ(stateText(childElement(c, "min")), "Too cold & dark");
    EXPECT_EQ(stateText(childElement(c, "normal")), "");
    EXPECT_EQ(stateText(childElement(c, "e3")), "");
    EXPECT_EQ(stateText(childElement(c, "e4")), "");  // whitespace-only text is dropped
    EXPECT_EQ(stateText(childElement(c, "e5")), " "); // a CDATA section is kept as written
    EXPECT_EQ(stateText(childElement(c, "max")), "<hot>");
    // Text split by a comment, text plus CDATA, and a child element each leave content that is not
    // a single text node, so each raises.
    for (const char *bad : {"error", "off", "e2"})
        EXPECT_EQ(errorOf([&] { stateText(childElement(c, bad)); }),
                  "Element does not contain a single text node")
            << bad;
}

TEST(ConfigDocumentConvert, IntegerNumberBooleanMinutes)
{
    // The separator is fixed to a point for this scope, so number parsing does not depend on the
    // machine.
    test::ScopedDecimalSeparator point(u'.');
    EXPECT_EQ(toInteger(Variant(QStringLiteral("42"))), 42);
    EXPECT_EQ(toInteger(Variant(QStringLiteral(" -7 "))), -7);
    EXPECT_EQ(toInteger(Variant(QStringLiteral("65536"))), 65536);
    EXPECT_EQ(toInteger(Variant(10)), 10);
    // Each refusal quotes the input: text, empty, a fraction, trailing letters, a lone sign, and
    // 99999999999.
    for (const char *bad : {"abc", "", "1.5", "3x", "+", "99999999999"})
        EXPECT_EQ(errorOf([&] { toInteger(Variant(QString::fromLatin1(bad))); }),
                  QStringLiteral("'%1' is not a valid integer value").arg(bad));

    EXPECT_DOUBLE_EQ(toNumber(Variant(QStringLiteral("-12.5"))), -12.5);
    EXPECT_DOUBLE_EQ(toNumber(Variant(10)), 10);
    EXPECT_EQ(errorOf([] { toNumber(Variant(QStringLiteral("x"))); }),
              "'x' is not a valid floating point value");
    // With the point separator in force, the comma form is refused.
    EXPECT_EQ(errorOf([] { toNumber(Variant(QStringLiteral("12,5"))); }),
              "'12,5' is not a valid floating point value");

    EXPECT_TRUE(toBoolean(Variant(QStringLiteral("TRUE"))));
    EXPECT_FALSE(toBoolean(Variant(QStringLiteral("False"))));
    // Any non-zero integer text counts as true, while "yes" is refused.
    EXPECT_TRUE(toBoolean(Variant(QStringLiteral("2"))));
    EXPECT_FALSE(toBoolean(Variant(QStringLiteral("0"))));
    EXPECT_FALSE(toBoolean(Variant(false)));
    EXPECT_EQ(errorOf([] { toBoolean(Variant(QStringLiteral("yes"))); }),
              "'yes' is not a valid boolean value");

    EXPECT_DOUBLE_EQ(toMinutes(Variant(QStringLiteral("0"))), 0);
    // The result is a fraction of a day: 59 minutes gives 59 / 1440 ≈ 0.04097.
    EXPECT_DOUBLE_EQ(toMinutes(Variant(QStringLiteral("59"))), 59 / 1440.0);
    EXPECT_DOUBLE_EQ(toMinutes(Variant(1)), 1 / 1440.0);
    // Only 0 to 59 is accepted; 60 and -1 raise the time-encode error, while text that is not an
    // integer fails integer conversion first.
    for (const char *bad : {"60", "-1"})
        EXPECT_EQ(errorOf([&] { toMinutes(Variant(QString::fromLatin1(bad))); }),
                  "Invalid argument to time encode");
    EXPECT_EQ(errorOf([] { toMinutes(Variant(QStringLiteral("x"))); }),
              "'x' is not a valid integer value");
    // Converting a Null variant raises a message naming both the source type and the target type.
    EXPECT_EQ(errorOf([] { toInteger(Variant(Variant::Null{})); }),
              "Could not convert variant of type (Null) into type (Integer)");
}

TEST(ConfigDocumentConvert, LocaleDecimalComma)
{
    test::ScopedDecimalSeparator comma(u',');
    // With the comma separator, "12,5" parses to 12.5.
    EXPECT_DOUBLE_EQ(toNumber(Variant(QStringLiteral("12,5"))), 12.5);
    // The engine never exchanges the separators in configuration values.
    EXPECT_EQ(errorOf([] { toNumber(Variant(QStringLiteral("12.5"))); }),
              "'12.5' is not a valid floating point value");
    // Number text using the comma, such as "0,5", is still accepted as true.
    EXPECT_TRUE(toBoolean(Variant(QStringLiteral("0,5"))));
}
