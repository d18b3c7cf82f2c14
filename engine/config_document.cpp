#include "engine/config_document.h"

#include "platform/exceptions.h"
#include "platform/regional_settings.h"
#include "platform/safe_files.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <fcntl.h>
#include <iconv.h>
#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <limits>
#include <optional>
#include <unordered_map>

namespace vq
{

namespace
{

const xmlChar *xml(const QByteArray &utf8)
{
    return reinterpret_cast<const xmlChar *>(utf8.constData());
}

QString fromXml(const xmlChar *text)
{
    return text ? QString::fromUtf8(reinterpret_cast<const char *>(text)) : QString();
}

void silentError(void *, const char *, ...) {}

// The parser's first error says what is wrong; later ones only follow from it.
struct FirstError {
    QString message;
    int line = 0;
};

void recordFirstError(void *context, xmlErrorPtr error)
{
    auto *first = static_cast<FirstError *>(context);
    if (first->message.isEmpty() && error && error->message && error->level >= XML_ERR_ERROR) {
        first->message = QString::fromUtf8(error->message).trimmed();
        first->line = error->line;
    }
}

// No DTD loading, no entity substitution, no network: the file is plain data.
constexpr int ParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// The configuration drops whitespace-only text; a data file keeps every text it holds.
enum class Kind { Configuration, DataFile };

bool isBlank(const xmlChar *text)
{
    for (; text && *text; ++text) {
        if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n')
            return false;
    }
    return true;
}

// The parser's blank heuristics keep the whitespace of an element that holds nothing else
// (<min> </min>); the document drops every whitespace-only text node.
void dropBlankText(xmlNodePtr node)
{
    for (xmlNodePtr child = node->children; child;) {
        xmlNodePtr next = child->next;
        if (child->type == XML_TEXT_NODE && isBlank(child->content)) {
            xmlUnlinkNode(child);
            xmlFreeNode(child);
        } else if (child->type == XML_ELEMENT_NODE) {
            dropBlankText(child);
        }
        child = next;
    }
}

// A data file may refer to entities that its document type leaves to an external subset, which
// is never loaded. The parser keeps such a reference in content but drops it from an attribute
// value; a stand-in declaration, kept out of the document, makes it keep both.
struct StandIns {
    // The document's context: an entity's own text is parsed with a context of its own.
    xmlParserCtxtPtr document = nullptr;
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc{nullptr, xmlFreeDoc};
};

// What the parse of a data file learns besides the tree.
struct DataFileParse {
    StandIns standIns;
    bool hasDocumentType = false;
    QByteArray encoding; // of the file's text, as the parser decoded it; empty for UTF-8
};

xmlEntityPtr entityOrStandIn(void *context, const xmlChar *name)
{
    const auto ctxt = static_cast<xmlParserCtxtPtr>(context);
    auto *parse = static_cast<DataFileParse *>(ctxt->_private);
    xmlEntityPtr entity = xmlSAX2GetEntity(context, name);
    if (entity || !parse)
        return entity;
    StandIns *standIns = &parse->standIns;
    // Where a reference to an undeclared entity is no error: outside the document type, in a
    // document that is not standalone and has subsets the parser does not read.
    const xmlParserCtxtPtr document = standIns->document;
    if (ctxt->inSubset != 0 || document->standalone == 1 ||
        (document->hasExternalSubset == 0 && document->hasPErefs == 0))
        return nullptr;
    if (!standIns->doc) {
        standIns->doc.reset(xmlNewDoc(BAD_CAST "1.0"));
        if (!standIns->doc ||
            !xmlCreateIntSubset(standIns->doc.get(), BAD_CAST "x", nullptr, nullptr))
            return nullptr;
    }
    entity = xmlGetDocEntity(standIns->doc.get(), name);
    if (!entity)
        entity = xmlAddDocEntity(standIns->doc.get(), name, XML_INTERNAL_GENERAL_ENTITY, nullptr,
                                 nullptr, BAD_CAST "");
    return entity;
}

// An entity declared in the document's type is expanded at every read of an attribute that
// refers to it, so a few kilobytes of file could stand for gigabytes. What all references of a
// configuration expand to is bounded, counted as the replacement texts say, without expanding
// anything.
constexpr qint64 ExpansionLimit = 1024 * 1024; // bytes, all references together

class EntityExpansion
{
public:
    explicit EntityExpansion(xmlDocPtr doc) : m_doc(doc) {}

    // Raises vq::Exception when the references in the nodes from first on, and in everything
    // under them, expand beyond the limit.
    void check(xmlNodePtr first, xmlNodePtr element = nullptr)
    {
        for (xmlNodePtr node = first; node; node = node->next) {
            if (node->type == XML_ENTITY_REF_NODE) {
                m_total += bytesOf(node->name, 0);
                if (m_total > ExpansionLimit)
                    throw Exception(QStringLiteral("Entity expansion exceeds %1 bytes at reference "
                                                   "&%2; (line %3)")
                                        .arg(ExpansionLimit)
                                        .arg(fromXml(node->name))
                                        .arg(element ? xmlGetLineNo(element) : 0));
            }
            if (node->type == XML_ELEMENT_NODE) {
                for (xmlAttrPtr attr = node->properties; attr; attr = attr->next)
                    check(attr->children, node);
                check(node->children, node);
            }
        }
    }

private:
    static constexpr int MaxDepth = 40;

    // What a reference to the entity expands to: its replacement text, in which a reference, even
    // one that a character reference made, is expanded in turn.
    qint64 bytesOf(const xmlChar *name, int depth)
    {
        xmlEntityPtr entity = xmlGetDocEntity(m_doc, name);
        if (!entity || !entity->content)
            return 0;
        if (entity->etype == XML_INTERNAL_PREDEFINED_ENTITY)
            return xmlStrlen(entity->content);
        // Each entity is counted once; one that refers to itself, or nests deeper than the parser
        // allows, counts as beyond the limit.
        const auto [known, fresh] = m_bytes.try_emplace(entity, ExpansionLimit + 1);
        if (!fresh || depth >= MaxDepth)
            return known->second;
        qint64 bytes = 0;
        for (const xmlChar *p = entity->content; *p && bytes <= ExpansionLimit;) {
            if (*p != '&') {
                ++bytes;
                ++p;
                continue;
            }
            const xmlChar *end = p + 1;
            while (*end && *end != ';' && *end != '&')
                ++end;
            if (*end != ';') { // no reference: plain text
                bytes += end - p;
                p = end;
                continue;
            }
            if (p[1] == '#') { // a character: fewer bytes than its reference
                bytes += end + 1 - p;
            } else {
                const QByteArray inner(reinterpret_cast<const char *>(p + 1), int(end - p - 1));
                bytes += bytesOf(reinterpret_cast<const xmlChar *>(inner.constData()), depth + 1);
            }
            p = end + 1;
        }
        bytes = std::min(bytes, ExpansionLimit + 1);
        m_bytes[entity] = bytes;
        return bytes;
    }

    xmlDocPtr m_doc;
    qint64 m_total = 0;
    std::unordered_map<xmlEntityPtr, qint64> m_bytes;
};

// The tree drops the parameter-entity references of an internal subset; the declaration is read
// back from the text, decoded as the parser decoded it.
void noteDocumentType(void *context, const xmlChar *name, const xmlChar *externalId,
                      const xmlChar *systemId)
{
    xmlSAX2InternalSubset(context, name, externalId, systemId);
    const auto ctxt = static_cast<xmlParserCtxtPtr>(context);
    auto *parse = static_cast<DataFileParse *>(ctxt->_private);
    if (!parse)
        return;
    parse->hasDocumentType = true;
    if (ctxt->input && ctxt->input->buf && ctxt->input->buf->encoder)
        parse->encoding = reinterpret_cast<const char *>(ctxt->input->buf->encoder->name);
}

// The text in UTF-8; empty when it cannot be decoded.
QByteArray toUtf8(const QByteArray &bytes, const QByteArray &encoding)
{
    if (encoding.isEmpty())
        return bytes;
    const iconv_t cd = iconv_open("UTF-8", encoding.constData());
    if (cd == iconv_t(-1))
        return QByteArray();
    QByteArray out(bytes.size() * 3 + 16, Qt::Uninitialized);
    char *in = const_cast<char *>(bytes.constData());
    size_t inLeft = size_t(bytes.size());
    char *outAt = out.data();
    size_t outLeft = size_t(out.size());
    const bool decoded = iconv(cd, &in, &inLeft, &outAt, &outLeft) != size_t(-1) && inLeft == 0;
    iconv_close(cd);
    if (!decoded)
        return QByteArray();
    out.truncate(outAt - out.constData());
    return out;
}

// The document type declaration as the text of a well-formed document holds it, internal
// subset and parameter-entity references included; empty when there is none.
QByteArray documentTypeText(const QByteArray &utf8)
{
    const auto at = [&](qsizetype i, const char *what) {
        return QByteArrayView(utf8).sliced(i).startsWith(what);
    };
    // Past what may stand before it: a byte-order mark, the declaration, comments, PIs.
    qsizetype i = at(0, "\xef\xbb\xbf") ? 3 : 0;
    for (;;) {
        while (i < utf8.size() && std::isspace(uchar(utf8.at(i))))
            ++i;
        qsizetype end = -1;
        if (at(i, "<?"))
            end = utf8.indexOf("?>", i + 2) + 2;
        else if (at(i, "<!--"))
            end = utf8.indexOf("-->", i + 4) + 3;
        else
            break;
        if (end < 2)
            return QByteArray();
        i = end;
    }
    if (!at(i, "<!DOCTYPE"))
        return QByteArray();
    // Literals, comments and PIs may hold "]" and ">"; outside them the first "]" ends the
    // internal subset and the first ">" after it the declaration.
    const qsizetype start = i;
    bool inSubset = false;
    for (i += 9; i < utf8.size(); ++i) {
        const char c = utf8.at(i);
        qsizetype skipTo = i;
        if (c == '"' || c == '\'')
            skipTo = utf8.indexOf(c, i + 1);
        else if (inSubset && at(i, "<!--"))
            skipTo = utf8.indexOf("-->", i + 4) + 2;
        else if (inSubset && at(i, "<?"))
            skipTo = utf8.indexOf("?>", i + 2) + 1;
        else if (c == '[' && !inSubset)
            inSubset = true;
        else if (c == ']' && inSubset)
            inSubset = false;
        else if (c == '>' && !inSubset)
            return utf8.mid(start, i + 1 - start);
        if (skipTo < i)
            return QByteArray();
        i = skipTo;
    }
    return QByteArray();
}

xmlDocPtr parse(const QByteArray &bytes, const QString &url, Kind kind,
                QByteArray *documentType = nullptr)
{
    xmlInitParser();
    // libxml2's error sinks are per thread; keep the parser quiet, the message travels in the
    // exception.
    FirstError first;
    xmlSetGenericErrorFunc(nullptr, silentError);
    xmlSetStructuredErrorFunc(&first, recordFirstError);
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt)
        throw Exception(QStringLiteral("Out of memory"));
    DataFileParse dataFile;
    if (kind == Kind::DataFile) {
        ctxt->sax->getEntity = entityOrStandIn;
        ctxt->sax->internalSubset = noteDocumentType;
        ctxt->_private = &dataFile;
        dataFile.standIns.document = ctxt;
    }
    const QByteArray urlBytes = url.toUtf8();
    xmlDocPtr out =
        xmlCtxtReadMemory(ctxt, bytes.constData(), int(bytes.size()),
                          urlBytes.isEmpty() ? nullptr : urlBytes.constData(), nullptr,
                          ParseOptions | (kind == Kind::Configuration ? XML_PARSE_NOBLANKS : 0));
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    QString message;
    if (!out || !ctxt->wellFormed) {
        message =
            first.message.isEmpty() ? QStringLiteral("Document is not well-formed") : first.message;
        if (first.line > 0)
            message += QStringLiteral(" (line %1)").arg(first.line);
        if (out) {
            xmlFreeDoc(out);
            out = nullptr;
        }
    }
    xmlFreeParserCtxt(ctxt);
    if (!out)
        throw Exception(message);
    if (kind == Kind::Configuration) {
        try {
            EntityExpansion(out).check(out->children);
        } catch (...) {
            xmlFreeDoc(out);
            throw;
        }
    }
    if (xmlNodePtr root = xmlDocGetRootElement(out); root && kind == Kind::Configuration)
        dropBlankText(root);
    if (documentType && dataFile.hasDocumentType)
        *documentType = documentTypeText(toUtf8(bytes, dataFile.encoding));
    return out;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(file.errorString());
    return file.readAll();
}

} // namespace

std::unique_ptr<ConfigDocument> ConfigDocument::loadFile(const QString &path)
{
    xmlDocPtr doc = parse(readFile(path), path, Kind::Configuration);
    return std::unique_ptr<ConfigDocument>(new ConfigDocument(doc));
}

std::unique_ptr<ConfigDocument> ConfigDocument::loadMemory(const QByteArray &bytes)
{
    xmlDocPtr doc = parse(bytes, QString(), Kind::Configuration);
    return std::unique_ptr<ConfigDocument>(new ConfigDocument(doc));
}

std::unique_ptr<ConfigDocument> ConfigDocument::loadDataFile(const QString &path)
{
    const FdCloser file(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const std::optional<QByteArray> bytes =
        file.fd < 0 ? std::nullopt
                    : readRegularFile(file.fd, std::numeric_limits<qsizetype>::max());
    if (!bytes)
        throw Exception(QStringLiteral("Cannot load file \"%1\". %2")
                            .arg(QDir::toNativeSeparators(path), qt_error_string(errno)));
    return loadDataBytes(*bytes, path);
}

std::unique_ptr<ConfigDocument> ConfigDocument::loadDataBytes(const QByteArray &bytes,
                                                              const QString &path)
{
    try {
        QByteArray documentType;
        xmlDocPtr doc = parse(bytes, path, Kind::DataFile, &documentType);
        std::unique_ptr<ConfigDocument> loaded(new ConfigDocument(doc));
        loaded->m_documentType = documentType;
        return loaded;
    } catch (const Exception &e) {
        throw Exception(QStringLiteral("Cannot load file \"%1\". %2")
                            .arg(QDir::toNativeSeparators(path), e.message()));
    }
}

ConfigDocument::~ConfigDocument()
{
    xmlFreeDoc(m_doc);
}

xmlNodePtr ConfigDocument::documentElement() const
{
    return xmlDocGetRootElement(m_doc);
}

QString nodeName(xmlNodePtr node)
{
    if (!node)
        return QString();
    switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
        if (node->ns && node->ns->prefix)
            return fromXml(node->ns->prefix) + u':' + fromXml(node->name);
        return fromXml(node->name);
    case XML_TEXT_NODE:
        return QStringLiteral("#text");
    case XML_CDATA_SECTION_NODE:
        return QStringLiteral("#cdata-section");
    case XML_COMMENT_NODE:
        return QStringLiteral("#comment");
    default:
        return fromXml(node->name);
    }
}

QString upperAscii(const QString &text)
{
    QString result = text;
    for (QChar &c : result) {
        if (c >= u'a' && c <= u'z')
            c = QChar(c.unicode() - 32);
    }
    return result;
}

QString upperName(xmlNodePtr node)
{
    return upperAscii(nodeName(node));
}

bool hasNameAnyCase(xmlNodePtr node, const char *upperCaseName)
{
    return node && node->type == XML_ELEMENT_NODE &&
           upperName(node) == QLatin1String(upperCaseName);
}

xmlNodePtr findChildElement(xmlNodePtr parent, const QString &name)
{
    if (!parent)
        return nullptr;
    for (xmlNodePtr child = parent->children; child; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && nodeName(child) == name)
            return child;
    }
    return nullptr;
}

xmlNodePtr childElement(xmlNodePtr parent, const QString &name)
{
    if (!parent)
        return nullptr;
    if (xmlNodePtr found = findChildElement(parent, name))
        return found;
    return xmlNewChild(parent, nullptr, xml(name.toUtf8()), nullptr);
}

xmlNodePtr rootElement(xmlNodePtr node)
{
    return node && node->doc ? xmlDocGetRootElement(node->doc) : nullptr;
}

QString nodeXml(xmlNodePtr node)
{
    if (!node)
        return QString();
    xmlBufferPtr buffer = xmlBufferCreate();
    xmlNodeDump(buffer, node->doc, node, 0, 0);
    const QString text = fromXml(xmlBufferContent(buffer));
    xmlBufferFree(buffer);
    return text;
}

QString stateText(xmlNodePtr element)
{
    if (!element || !element->children)
        return QString();
    xmlNodePtr only = element->children;
    if (only->next || (only->type != XML_TEXT_NODE && only->type != XML_CDATA_SECTION_NODE))
        throw Exception(QStringLiteral("Element does not contain a single text node"));
    return fromXml(only->content);
}

bool hasAttribute(xmlNodePtr element, const QString &name)
{
    return element && xmlHasProp(element, xml(name.toUtf8()));
}

QString attributeText(xmlNodePtr element, const QString &name)
{
    if (!element)
        return QString();
    const QByteArray utf8 = name.toUtf8();
    if (!xmlHasProp(element, xml(utf8))) {
        xmlNewProp(element, xml(utf8), xml(QByteArray("")));
        return QString();
    }
    xmlChar *value = xmlGetProp(element, xml(utf8));
    const QString text = fromXml(value);
    xmlFree(value);
    return text;
}

int strToInteger(const QString &text)
{
    const QString s = text.trimmed();
    int i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-'))
        negative = s[i++] == u'-';
    if (i >= s.size())
        throw ConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    qint64 value = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < u'0' || s[i] > u'9')
            throw ConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
        value = value * 10 + (s[i].unicode() - u'0');
        if (value > qint64(std::numeric_limits<int>::max()) + 1)
            throw ConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<int>::max())
        throw ConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return int(value);
}

double strToNumber(const QString &text)
{
    double value = 0;
    if (!TryStrToFloat(text, value))
        throw ConvertError(QStringLiteral("'%1' is not a valid floating point value").arg(text));
    return value;
}

bool strToBoolean(const QString &text)
{
    const QString word = text.trimmed();
    if (word.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (word.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    double value = 0;
    if (TryStrToFloat(text, value))
        return value != 0;
    throw ConvertError(QStringLiteral("'%1' is not a valid boolean value").arg(text));
}

namespace
{

[[noreturn]] void nullCast(const char *type)
{
    throw ConvertError(
        QStringLiteral("Could not convert variant of type (Null) into type (%1)").arg(type));
}

} // namespace

int toInteger(const Variant &value)
{
    const Variant::Value &v = value.value();
    if (value.isNull())
        nullCast("Integer");
    if (value.isEmpty())
        return 0;
    if (const auto *s = std::get_if<QString>(&v))
        return strToInteger(*s);
    if (const auto *b = std::get_if<bool>(&v))
        return *b ? -1 : 0;
    if (const auto *d = std::get_if<double>(&v)) {
        if (!std::isfinite(*d) || std::fabs(*d) > std::numeric_limits<int>::max())
            throw ConvertError(QStringLiteral("Invalid variant operation"));
        return int(std::nearbyint(*d));
    }
    const qint64 n = std::get<qint64>(v);
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
        throw ConvertError(QStringLiteral("Invalid variant operation"));
    return int(n);
}

double toNumber(const Variant &value)
{
    const Variant::Value &v = value.value();
    if (value.isNull())
        nullCast("Double");
    if (value.isEmpty())
        return 0;
    if (const auto *s = std::get_if<QString>(&v))
        return strToNumber(*s);
    if (const auto *b = std::get_if<bool>(&v))
        return *b ? -1 : 0;
    if (const auto *d = std::get_if<double>(&v))
        return *d;
    return double(std::get<qint64>(v));
}

bool toBoolean(const Variant &value)
{
    const Variant::Value &v = value.value();
    if (value.isNull())
        nullCast("Boolean");
    if (value.isEmpty())
        return false;
    if (const auto *s = std::get_if<QString>(&v))
        return strToBoolean(*s);
    if (const auto *b = std::get_if<bool>(&v))
        return *b;
    if (const auto *d = std::get_if<double>(&v))
        return *d != 0;
    return std::get<qint64>(v) != 0;
}

double toMinutes(const Variant &value)
{
    const int minutes = toInteger(value);
    if (minutes < 0 || minutes > 59)
        throw ConvertError(QStringLiteral("Invalid argument to time encode"));
    return minutes / 1440.0;
}

} // namespace vq
