#pragma once

#include <QByteArray>
#include <QString>
#include <libxml/tree.h>
#include <variant>

namespace vq
{

// Reads a string value under HKEY_LOCAL_MACHINE: REG_SZ or REG_EXPAND_SZ (unexpanded), cut at
// its first NUL; "" when the key or value is missing. Another type raises vq::RegistryError
// "Invalid data type for '<name>'", a store that cannot be read "Failed to get data for
// '<name>'" with the store's code and its message as the reason.
QString RegReadString(const QString &key, const QString &name);

// The class library's tagged value, as far as the system uses it.
class Variant
{
public:
    struct Null {
        bool operator==(const Null &) const = default;
    };
    struct Empty {
        bool operator==(const Empty &) const = default;
    };
    using Value = std::variant<Empty, Null, QString, qint64, bool, double>;

    Variant() = default;
    Variant(Null) : m_value(Null{}) {}
    Variant(const QString &s) : m_value(s) {}
    Variant(const char *s) : m_value(QString::fromUtf8(s)) {}
    Variant(int v) : m_value(qint64(v)) {}
    Variant(qint64 v) : m_value(v) {}
    Variant(bool v) : m_value(v) {}
    Variant(double v) : m_value(v) {}

    bool isNull() const { return std::holds_alternative<Null>(m_value); }
    bool isEmpty() const { return std::holds_alternative<Empty>(m_value); }
    bool isString() const { return std::holds_alternative<QString>(m_value); }
    const Value &value() const { return m_value; }

    // Variant-to-string as the class library converts: Empty gives "", Null raises
    // vq::ConvertError "Could not convert variant of type (Null) into type (String)",
    // Booleans give "True"/"False", numbers use the locale's decimal separator.
    QString toString() const;

    bool operator==(const Variant &other) const = default;

private:
    Value m_value;
};

// The attribute's text when Node has it (names compare exactly), else a copy of Default.
// FixDecimal converts the result to text and applies NormalizeDecimalSeparator.
// Raises vq::Exception "Variant is Null !!!! ***" / "Variant is Empty !!!! ***".
Variant ReadXmlAttribute(xmlNodePtr node, const QString &name, const Variant &defaultValue,
                         bool fixDecimal = false);

// Exchanges "." and "," for the locale's decimal separator, when that is one of them.
QString NormalizeDecimalSeparator(const QString &s);
QString NormalizeDecimalSeparator(const QString &s, QChar decimalSeparator);

// The first direct CDATA child of node, or nullptr.
xmlNodePtr FindCDataChild(xmlNodePtr node);
// Its text, or "" (also for an empty CDATA section).
QString ReadCDataText(xmlNodePtr node);

// Bytes outside 0x21..0x7A as brace groups of "$XX" items: "+23.5C\r\n" -> "+23.5C{$0D,$0A}".
QByteArray EscapeNonPrintable(const QByteArray &bytes);

} // namespace vq
