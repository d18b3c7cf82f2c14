#pragma once

#include "support/utils.h"

#include <QByteArray>
#include <QString>
#include <libxml/tree.h>
#include <memory>

// The configuration document and the one set of helpers every engine object reads it with.
// Lookups by name never touch the file: a missing child element or attribute is added, empty, to
// the in-memory document only. The document is shared by the event and the tick thread, so every
// call here runs under the engine lock (engine/engine_lock.h), because a read may change the tree.
namespace vq
{

// An owned libxml2 document.
class ConfigDocument
{
public:
    // Parses the file: the encoding its declaration names (UTF-8 without one, UTF-16 by its
    // byte-order mark), whitespace-only text between elements dropped, no DTD, no network.
    // A file that cannot be read or is not well-formed raises vq::Exception with the parser's
    // message; so does a configuration whose entity references would expand to more than 1 MB
    // in all ("Entity expansion exceeds 1048576 bytes at reference &name; (line n)").
    static std::unique_ptr<ConfigDocument> loadFile(const QString &path);
    static std::unique_ptr<ConfigDocument> loadMemory(const QByteArray &bytes);
    // A data file, parsed as safely, that keeps every text as written, whitespace-only text
    // included. Its refusals name the file. Only a regular file is read, and without waiting.
    static std::unique_ptr<ConfigDocument> loadDataFile(const QString &path);
    // The same from the bytes of the file at path, read by the caller.
    static std::unique_ptr<ConfigDocument> loadDataBytes(const QByteArray &bytes,
                                                         const QString &path);

    ~ConfigDocument();
    ConfigDocument(const ConfigDocument &) = delete;
    ConfigDocument &operator=(const ConfigDocument &) = delete;

    xmlDocPtr doc() const { return m_doc; }
    xmlNodePtr documentElement() const; // nullptr only for an empty document
    // A data file's document type declaration as the file wrote it (UTF-8): the parsed tree
    // keeps neither the parameter-entity references nor the layout of the internal subset.
    // Empty when there is none or it could not be read back.
    const QByteArray &documentTypeText() const { return m_documentType; }

private:
    explicit ConfigDocument(xmlDocPtr doc) : m_doc(doc) {}
    xmlDocPtr m_doc;
    QByteArray m_documentType;
};

// ---- names ----------------------------------------------------------------------------------

// The node's name as written ("#text", "#comment", "#cdata-section" for those nodes).
QString nodeName(xmlNodePtr node);
// The name upper-cased in ASCII letters only: the compare for names that match in any case.
QString upperName(xmlNodePtr node);
// True when node is an element whose name, upper-cased, equals upperCaseName (given upper-case).
bool hasNameAnyCase(xmlNodePtr node, const char *upperCaseName);
// ASCII-only upper-casing of any text ("TCPSERVER", "XMLWA", host names).
QString upperAscii(const QString &text);

// ---- tree -----------------------------------------------------------------------------------

// The first child element named exactly name; when there is none, an empty element of that name
// is appended to parent (in memory) and returned. Never nullptr for a non-null parent.
xmlNodePtr childElement(xmlNodePtr parent, const QString &name);
// The first child element named exactly name, or nullptr; adds nothing.
xmlNodePtr findChildElement(xmlNodePtr parent, const QString &name);
// The document element of the document holding node (SMTP, SHUTDOWN lookups from any element).
xmlNodePtr rootElement(xmlNodePtr node);

// Child nodes of any kind (elements, text, comments, CDATA) in document order:
//   for (xmlNodePtr child : vq::childNodes(node)) ...
class ChildNodes
{
public:
    class iterator
    {
    public:
        explicit iterator(xmlNodePtr n) : m_node(n) {}
        xmlNodePtr operator*() const { return m_node; }
        iterator &operator++()
        {
            m_node = m_node->next;
            return *this;
        }
        bool operator!=(const iterator &o) const { return m_node != o.m_node; }
        bool operator==(const iterator &o) const { return m_node == o.m_node; }

    private:
        xmlNodePtr m_node;
    };
    explicit ChildNodes(xmlNodePtr parent) : m_first(parent ? parent->children : nullptr) {}
    iterator begin() const { return iterator(m_first); }
    iterator end() const { return iterator(nullptr); }

private:
    xmlNodePtr m_first;
};
inline ChildNodes childNodes(xmlNodePtr parent)
{
    return ChildNodes(parent);
}

// ---- texts ----------------------------------------------------------------------------------

// The element's XML text as the document holds it (for event-log entries).
QString nodeXml(xmlNodePtr node);
// A state element's message: "" for an empty element, the value of its one text or CDATA child,
// else vq::Exception "Element does not contain a single text node".
QString stateText(xmlNodePtr element);
// The attribute named exactly name; a missing one is added with the empty value (in memory).
QString attributeText(xmlNodePtr element, const QString &name);
// Whether the element has the attribute (adds nothing).
bool hasAttribute(xmlNodePtr element, const QString &name);

// ---- value conversions (regional settings' number format) -----------------------------------
// Each raises vq::ConvertError with the class library's texts:
//   "'abc' is not a valid integer value", "'x' is not a valid floating point value",
//   "'x' is not a valid boolean value", "Invalid argument to time encode".
// The Variant forms take what ReadXmlAttribute returns: a default (number, Boolean) passes
// through, a text is converted; Null/Empty raise the variant conversion error.

// Whole number: optional blanks around, optional sign, decimal digits; 32-bit range.
int strToInteger(const QString &text);
// Decimal number with the locale's decimal separator (vq::TryStrToFloat).
double strToNumber(const QString &text);
// "true"/"false" in any case, or a number (0 false, anything else true).
bool strToBoolean(const QString &text);

int toInteger(const Variant &value);
double toNumber(const Variant &value);
bool toBoolean(const Variant &value);
// Whole minutes 0..59 as a fraction of a day (n/1440); others raise
// "Invalid argument to time encode".
double toMinutes(const Variant &value);

} // namespace vq
