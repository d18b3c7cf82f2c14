/*
 * Gathers the helpers the engine shares: a registry string read, the class library's
 * variant-to-text conversion, attribute and CDATA reads from libxml2 element nodes, decimal
 * separator exchange and an escaped form of raw device bytes. Variant::toString dispatches on the
 * held alternative and formats doubles through floatText, which, like NormalizeDecimalSeparator,
 * takes the separator from RegionalSettings::current(). ReadXmlAttribute leans on both when asked
 * to fix decimals, and ReadCDataText goes through FindCDataChild.
 */
#include "support/utils.h"

#include "platform/exceptions.h"
#include "platform/regional_settings.h"
#include "platform/registry_store.h"

#include <cmath>

namespace vq
{

QString RegReadString(const QString &key, const QString &name)
{
    std::optional<RegValue> value;
    try {
        value = RegistryStore::readValue(key, name);
    } catch (const RegistryError &e) {
        // Only a value that is missing reads as empty; a store that cannot be read is no
        // missing value.
        throw RegistryError(QStringLiteral("Failed to get data for '%1'").arg(name), e.code(),
                            e.message());
    }
    // An empty optional is the missing key or value, which reads as an empty string rather than an
    // error.
    if (!value)
        return QString();
    if (value->type != RegType::Sz && value->type != RegType::ExpandSz)
        throw RegistryError(QStringLiteral("Invalid data type for '%1'").arg(name));
    const qsizetype nul = value->text.indexOf(QChar(0));
    return nul < 0 ? value->text : value->text.left(nul);
}

namespace
{

// The class library's general float text: up to 15 significant digits, exponent form
// ("1E20", "1E-5") outside the plain range.
QString floatText(double v)
{
    if (std::isnan(v))
        return QStringLiteral("NAN");
    if (std::isinf(v))
        return v < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
    // Qt writes exponents as "1e+20" or "1e-05"; the block below rewrites them, e.g. "1e-05" gives
    // mantissa "1", exponent "-05", then "05", then "5", so "1E-5".
    QString text = QString::number(v, 'g', 15);
    const qsizetype e = text.indexOf(u'e');
    if (e >= 0) {
        QString mantissa = text.left(e);
        QString exponent = text.mid(e + 1);
        const bool negative = exponent.startsWith(u'-');
        if (exponent.startsWith(u'+') || negative)
            exponent.remove(0, 1);
        // The size check keeps at least one digit, so an exponent of zeros stays "0".
        while (exponent.size() > 1 && exponent.startsWith(u'0'))
            exponent.remove(0, 1);
        text = mantissa + u'E' + (negative ? QStringLiteral("-") : QString()) + exponent;
    }
    // The separator is swapped last, so only the mantissa's '.' is touched.
    const QChar sep = RegionalSettings::current().decimalSeparator;
    if (sep != u'.')
        text.replace(u'.', sep);
    return text;
}

QString typeName(const Variant::Value &v)
{
    // The indices follow the order of Variant::Value's alternatives, so reordering them there
    // changes these names.
    switch (v.index()) {
    case 0:
        return QStringLiteral("Empty");
    case 1:
        return QStringLiteral("Null");
    case 2:
        return QStringLiteral("String");
    case 3:
        return QStringLiteral("Int64");
    case 4:
        return QStringLiteral("Boolean");
    default:
        return QStringLiteral("Double");
    }
}

} // namespace

QString Variant::toString() const
{
    struct Visitor {
        const Value &self;
        QString operator()(Empty) const { return QString(); }
        QString operator()(Null) const
        {
            // Here typeName(self) is always "Null".
            throw ConvertError(
                QStringLiteral("Could not convert variant of type (%1) into type (String)")
                    .arg(typeName(self)));
        }
        QString operator()(const QString &s) const { return s; }
        QString operator()(qint64 v) const { return QString::number(v); }
        QString operator()(bool v) const
        {
            return v ? QStringLiteral("True") : QStringLiteral("False");
        }
        QString operator()(double v) const { return floatText(v); }
    };
    return std::visit(Visitor{m_value}, m_value);
}

namespace
{

QString qualifiedName(xmlAttrPtr attr)
{
    // Names match only with their prefix, e.g. an attribute in namespace prefix xsi compares as
    // "xsi:type".
    QString name = QString::fromUtf8(reinterpret_cast<const char *>(attr->name));
    if (attr->ns && attr->ns->prefix)
        name = QString::fromUtf8(reinterpret_cast<const char *>(attr->ns->prefix)) + u':' + name;
    return name;
}

} // namespace

Variant ReadXmlAttribute(xmlNodePtr node, const QString &name, const Variant &defaultValue,
                         bool fixDecimal)
{
    Variant result = defaultValue;
    if (node && node->type == XML_ELEMENT_NODE) {
        // The first attribute whose name matches wins and ends the search.
        for (xmlAttrPtr attr = node->properties; attr; attr = attr->next) {
            if (qualifiedName(attr) != name)
                continue;
            // Text and entity children are joined into one string; a null result reads as an empty
            // string.
            xmlChar *text = xmlNodeListGetString(node->doc, attr->children, 1);
            result = Variant(text ? QString::fromUtf8(reinterpret_cast<const char *>(text))
                                  : QStringLiteral(""));
            xmlFree(text);
            break;
        }
    }
    // This also converts the default, so a Null default with fixDecimal raises ConvertError from
    // toString before the check below, and an Empty default becomes "" and passes.
    if (fixDecimal)
        result = Variant(NormalizeDecimalSeparator(result.toString()));
    // Without fixDecimal a missing attribute with a Null or Empty default ends here.
    if (result.isNull())
        throw Exception(QStringLiteral("Variant is Null !!!! ***"));
    if (result.isEmpty())
        throw Exception(QStringLiteral("Variant is Empty !!!! ***"));
    return result;
}

QString NormalizeDecimalSeparator(const QString &s)
{
    return NormalizeDecimalSeparator(s, RegionalSettings::current().decimalSeparator);
}

QString NormalizeDecimalSeparator(const QString &s, QChar decimalSeparator)
{
    QString result = s;
    // E.g. with ',' as separator "1.5" becomes "1,5"; any other separator leaves the text
    // unchanged.
    if (decimalSeparator == u',')
        result.replace(u'.', u',');
    else if (decimalSeparator == u'.')
        result.replace(u',', u'.');
    return result;
}

xmlNodePtr FindCDataChild(xmlNodePtr node)
{
    if (!node)
        return nullptr;
    // Only direct children are searched; a CDATA section nested deeper is not found.
    for (xmlNodePtr child = node->children; child; child = child->next) {
        if (child->type == XML_CDATA_SECTION_NODE)
            return child;
    }
    return nullptr;
}

QString ReadCDataText(xmlNodePtr node)
{
    const xmlNodePtr cdata = FindCDataChild(node);
    // An empty CDATA section may carry no content buffer, hence the null check.
    if (!cdata || !cdata->content)
        return QString();
    return QString::fromUtf8(reinterpret_cast<const char *>(cdata->content));
}

QByteArray EscapeNonPrintable(const QByteArray &bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(bytes.size() + 8);
    bool escaping = false;
    for (char ch : bytes) {
        const uchar b = uchar(ch);
        // The range leaves out '{', '}' and ',', so braces in the output only ever mark escape
        // groups.
        if (b < 0x21 || b > 0x7A) {
            // A run of escaped bytes shares one group: the first opens it with '{', each later one
            // adds a ','.
            out += escaping ? ',' : '{';
            out += '$';
            out += hex[b >> 4];
            out += hex[b & 0xF];
            escaping = true;
        } else {
            if (escaping)
                out += '}';
            out += ch;
            escaping = false;
        }
    }
    // A run reaching the end is still closed, e.g. "C\r\n" gives "C{$0D,$0A}".
    if (escaping)
        out += '}';
    return out;
}

} // namespace vq
