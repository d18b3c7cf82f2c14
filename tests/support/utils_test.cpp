/*
 * Tests the utils helpers. RegReadString is tested against a sandboxed registry store.
 * ReadXmlAttribute, FindCDataChild and ReadCDataText are tested on documents parsed by libxml2,
 * Variant::toString and NormalizeDecimalSeparator under a chosen regional decimal separator, and
 * EscapeNonPrintable on byte boundaries. XmlTest resets the global separator to '.' before each
 * test, and several tests switch it to ',' partway to show that results follow it.
 */
#include "platform/exceptions.h"
#include "platform/regional_settings.h"
#include "platform/registry_store.h"
#include "support/utils.h"
#include "tests/support/sandbox.h"

#include <QFile>
#include <cstring>
#include <functional>
#include <libxml/parser.h>
#include <map>
#include <memory>

using namespace vq;

namespace
{

const QString kKey = QStringLiteral("SOFTWARE\\Korvale\\VQservice");

using RegReadStringTest = test::SandboxTest;

TEST_F(RegReadStringTest, MissingKeyOrValueGivesEmptyAndCreatesNothing)
{
    EXPECT_EQ(RegReadString(kKey, "config"), "");
    // A read of a missing value must not create the store file.
    EXPECT_FALSE(QFile::exists(RegistryStore::filePath()));
    RegistryStore::writeValue(kKey, "other", RegValue::string("x"));
    EXPECT_EQ(RegReadString(kKey, "config"), "");
    EXPECT_EQ(RegReadString("SOFTWARE\\Nothing", "config"), "");
    // Only the written value exists, so none of the failed reads added anything.
    EXPECT_EQ(RegistryStore::valueNames(kKey), QStringList{"other"});
}

TEST_F(RegReadStringTest, StringsComeBackUnexpandedAndCutAtNul)
{
    RegistryStore::writeValue(kKey, "config", RegValue::string("/etc/vq.xml"));
    RegistryStore::writeValue(kKey, "exp", RegValue::expandString("%SystemRoot%\\vq.xml"));
    RegistryStore::writeValue(kKey, "nul", RegValue::string(QString("abc") + QChar(0) + "def"));
    // A leading backslash, a lower-case key and an upper-case value name still match.
    EXPECT_EQ(RegReadString("\\" + kKey.toLower(), "CONFIG"), "/etc/vq.xml");
    EXPECT_EQ(RegReadString(kKey, "exp"), "%SystemRoot%\\vq.xml");
    // Reading stops at the embedded NUL, so "def" is lost.
    EXPECT_EQ(RegReadString(kKey, "nul"), "abc");
}

TEST_F(RegReadStringTest, OtherTypesRaiseInvalidDataType)
{
    RegistryStore::writeValue(kKey, "config", RegValue::number(7));
    RegValue bin;
    bin.type = RegType::Binary;
    bin.binary = "ab";
    RegistryStore::writeValue(kKey, "bin", bin);
    // Each non-string type must throw RegistryError naming the value; ADD_FAILURE catches a call
    // that returns instead.
    for (const char *name : {"config", "bin"}) {
        try {
            RegReadString(kKey, name);
            ADD_FAILURE() << name;
        } catch (const RegistryError &e) {
            EXPECT_EQ(e.message(), QString("Invalid data type for '%1'").arg(name));
        }
    }
}

// Parses with default options and frees the document on scope exit; tests assert root() before
// use.
struct XmlDoc {
    explicit XmlDoc(const char *xml)
        : doc(xmlReadMemory(xml, int(strlen(xml)), nullptr, nullptr, 0))
    {
    }
    ~XmlDoc() { xmlFreeDoc(doc); }
    xmlNodePtr root() const { return xmlDocGetRootElement(doc); }
    xmlDocPtr doc;
};

class XmlTest : public ::testing::Test
{
protected:
    // The separator is global regional state, so each test starts from '.'.
    void SetUp() override { setSeparator(u'.'); }
    static void setSeparator(QChar c)
    {
        RegionalSettings s;
        s.decimalSeparator = c;
        RegionalSettings::setCurrent(s);
    }
    // Returns the vq Exception's message, or "(nothing)" when f returns normally; other exception
    // types propagate.
    static QString raised(const std::function<void()> &f)
    {
        try {
            f();
        } catch (const Exception &e) {
            return e.message();
        }
        return QStringLiteral("(nothing)");
    }
};

TEST_F(XmlTest, ReadXmlAttributeFallsBackToTheDefault)
{
    XmlDoc x(R"(<VQ port="COM1" empty="" value="23.5"/>)");
    ASSERT_TRUE(x.root());
    EXPECT_EQ(ReadXmlAttribute(x.root(), "port", "COM9"), Variant("COM1"));
    // An empty attribute counts as present: "" wins over the default.
    EXPECT_EQ(ReadXmlAttribute(x.root(), "empty", "dflt"), Variant(QString(""))); // no default
    EXPECT_EQ(ReadXmlAttribute(x.root(), "PORT", "COM9"), Variant("COM9"));       // case matters
    EXPECT_EQ(ReadXmlAttribute(x.root(), "missing", 5), Variant(5));
    EXPECT_EQ(ReadXmlAttribute(x.root(), "missing", true), Variant(true));
    EXPECT_EQ(ReadXmlAttribute(nullptr, "port", "COM9"), Variant("COM9"));
    // With the fourth argument true, the result is a string in the current separator. The default
    // is converted too: 2.5 gives "2,5" and 5 gives "5".
    EXPECT_EQ(ReadXmlAttribute(x.root(), "value", 0, true), Variant("23.5"));
    setSeparator(u',');
    EXPECT_EQ(ReadXmlAttribute(x.root(), "value", 0, true), Variant("23,5"));
    EXPECT_EQ(ReadXmlAttribute(x.root(), "missing", 2.5, true), Variant("2,5"));
    EXPECT_EQ(ReadXmlAttribute(x.root(), "missing", 5, true), Variant("5"));
}

TEST_F(XmlTest, ReadXmlAttributeRaisesOnNullAndEmpty)
{
    XmlDoc x(R"(<VQ a=""/>)");
    // A missing attribute with a Null or Empty default raises, even for a null node.
    EXPECT_EQ(raised([&] { ReadXmlAttribute(x.root(), "b", Variant(Variant::Null{})); }),
              "Variant is Null !!!! ***");
    EXPECT_EQ(raised([&] { ReadXmlAttribute(x.root(), "b", Variant()); }),
              "Variant is Empty !!!! ***");
    EXPECT_EQ(raised([&] { ReadXmlAttribute(nullptr, "b", Variant()); }),
              "Variant is Empty !!!! ***");
    // Empty converts to "" before the test: FixDecimal lets it through.
    EXPECT_EQ(ReadXmlAttribute(x.root(), "b", Variant(), true), Variant(QString("")));
    EXPECT_EQ(raised([&] { ReadXmlAttribute(x.root(), "b", Variant(Variant::Null{}), true); }),
              "Could not convert variant of type (Null) into type (String)");
    // The attribute exists, so the Null default is never examined.
    EXPECT_EQ(ReadXmlAttribute(x.root(), "a", Variant(Variant::Null{})), Variant(QString("")));
}

TEST_F(XmlTest, VariantToString)
{
    EXPECT_EQ(Variant().toString(), "");
    EXPECT_EQ(Variant(true).toString(), "True");
    EXPECT_EQ(Variant(false).toString(), "False");
    EXPECT_EQ(Variant(qint64(-42)).toString(), "-42");
    EXPECT_EQ(Variant(0.1).toString(), "0.1");
    EXPECT_EQ(Variant(1e20).toString(), "1E20");
    setSeparator(u',');
    EXPECT_EQ(Variant(23.5).toString(), "23,5");
}

TEST_F(XmlTest, NormalizeDecimalSeparator)
{
    struct Case {
        const char *in;
        QChar sep;
        const char *out;
    };
    // Only '.' and ',' are rewritten, each to sep, and only when sep is one of them: "1.234,5"
    // with '.' gives "1.234.5", while ';' leaves "23.5,1" unchanged.
    const Case cases[] = {
        {"23.5", u',', "23,5"},
        {"23,5", u'.', "23.5"},
        {"1,234.5", u',', "1,234,5"},
        {"1.234,5", u'.', "1.234.5"},
        {"23.5,1", u';', "23.5,1"},
        {"235", u',', "235"},
        {"", u'.', ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(NormalizeDecimalSeparator(c.in, c.sep), c.out) << c.in;
    setSeparator(u',');
    // The one-argument form uses the current regional separator.
    EXPECT_EQ(NormalizeDecimalSeparator("0.5"), "0,5");
}

TEST_F(XmlTest, CDataText)
{
    XmlDoc x("<r>"
             "<none>text only<b><![CDATA[grandchild]]></b></none>"
             "<two>lead<!-- c --><![CDATA[first %VALUE%]]>mid<![CDATA[second]]></two>"
             "<empty><![CDATA[]]></empty>"
             "<nested><![CDATA[<a href=\"x\">&amp;</a>]]></nested>"
             "</r>");
    std::map<std::string, xmlNodePtr> nodes;
    for (xmlNodePtr n = x.root()->children; n; n = n->next)
        nodes[reinterpret_cast<const char *>(n->name)] = n;
    // "none" has CDATA only in a grandchild, and the search looks at direct children only.
    EXPECT_EQ(FindCDataChild(nodes["none"]), nullptr);
    EXPECT_EQ(ReadCDataText(nodes["none"]), "");
    // The first CDATA child wins; the text, comment and later CDATA around it are ignored.
    EXPECT_EQ(ReadCDataText(nodes["two"]), "first %VALUE%");
    EXPECT_EQ(ReadCDataText(nodes["empty"]), "");
    // CDATA content comes back verbatim, with no entity decoding.
    EXPECT_EQ(ReadCDataText(nodes["nested"]), "<a href=\"x\">&amp;</a>");
    EXPECT_EQ(ReadCDataText(nullptr), "");
}

TEST(EscapeNonPrintable, BoundariesAndRuns)
{
    struct Case {
        QByteArray in;
        const char *out;
    };
    // Bytes 0x21 to 0x7A pass through; every other byte becomes $XX, and consecutive ones share
    // one brace group joined by commas, so "a b{" gives two groups.
    const Case cases[] = {
        {"+23.5C\r\n", "+23.5C{$0D,$0A}"},
        {"a b{", "a{$20}b{$7B}"},
        {"\x21\x7A", "!z"},
        {"\x20\x7B|}~\x7F", "{$20,$7B,$7C,$7D,$7E,$7F}"},
        {"\x80\xFF\xC3\xA9x", "{$80,$FF,$C3,$A9}x"},
        {QByteArray("\x00\x01", 2), "{$00,$01}"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(EscapeNonPrintable(c.in), QByteArray(c.out)) << c.out;
}

} // namespace
