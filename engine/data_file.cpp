/*
 * Writes the savers' data files: it turns libxml2 trees into a fixed byte layout, and it replaces
 * or appends files through folders that were already walked by descriptor. serializeDataDocument
 * writes the declaration and then each top-level node followed by CR LF, and it records where the
 * root's end tag starts. XmlDataFile::append splices a new "data" element in at that offset.
 * replaceFileContent then writes the result to a temporary file and renames it over the old one.
 * stampAt records the new file, so that the next append can reuse the kept bytes instead of
 * parsing again while the file on disk matches. forFile keeps one XmlDataFile per folder identity
 * and name, in a process-wide map guarded by a mutex.
 */
#include "engine/data_file.h"

#include "engine/config_document.h"
#include "platform/exceptions.h"
#include "platform/safe_files.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <libxml/parser.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace vq
{

namespace
{

// Every serialised document begins with this declaration, whatever version or encoding the tree
// holds; it ends in the same CR LF that follows each top-level node.
constexpr char Declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
constexpr char LineEnd[] = "\r\n";

// These deleters let unique_ptr own a libxml2 document or a detached node, so that an exception
// thrown while building or serialising still frees it.
struct XmlDocDeleter {
    void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
};
struct XmlNodeDeleter {
    void operator()(xmlNodePtr node) const { xmlFreeNode(node); }
};

// Views libxml2's unsigned xmlChar text as char for QByteArray appends; nothing is copied.
const char *chars(const xmlChar *text)
{
    return reinterpret_cast<const char *>(text);
}

QString nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// A data file's error: what failed, the file and the system's reason ("No space left on device").
Exception fileError(const char *failed, const QString &path, const QString &reason)
{
    // For example, "Cannot write", "a/b.xml" and a reason give: Cannot write file "a/b.xml".
    // followed by the reason, with the path in native separators.
    return Exception(
        QStringLiteral("%1 file \"%2\". %3").arg(QLatin1String(failed), nativePath(path), reason));
}

Exception fileError(const char *failed, const QString &path, int error)
{
    // The errno overload takes the message text from qt_error_string.
    return fileError(failed, path, qt_error_string(error));
}

// A name by the rules of XML 1.0, fifth edition, which the parser follows.
bool isXmlName(const QByteArray &utf8)
{
    const auto startChar = [](char32_t c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ':' || c == '_' ||
               (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
               (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
               (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
               (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
               (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
               (c >= 0x10000 && c <= 0xEFFFF);
    };
    const auto nameChar = [&](char32_t c) {
        return startChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
               (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
    };
    // The bytes are decoded from UTF-8 into code points, so a multi-byte character is judged
    // whole. An empty name fails, such as the empty text appendNamespaceUri passes when no ';'
    // follows an '&'.
    const QList<uint> chars = QString::fromUtf8(utf8).toUcs4();
    if (chars.isEmpty() || !startChar(chars.first()))
        return false;
    // Only the first character must be a start character: "a1" passes and "1a" fails. "#38" fails
    // on '#', so its caller tests for it first.
    return std::all_of(chars.begin() + 1, chars.end(), nameChar);
}

// Reserved characters as entity references; in attributes also the white space that a parser
// would otherwise normalise, so that every value reads back as written.
void appendEscaped(QByteArray &out, const xmlChar *text, bool attribute)
{
    // A null text, such as the content of an empty node, appends nothing.
    if (!text)
        return;
    const char *p = chars(text);
    // run marks the first byte not yet copied, so plain bytes are copied in runs. For example,
    // "a<b" appends "a", then "&lt;", and "b" after the loop.
    const char *run = p;
    for (; *p; ++p) {
        const char *entity = nullptr;
        switch (*p) {
        case '&':
            entity = "&amp;";
            break;
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        // A quote needs escaping only inside attribute values, which are delimited by '"'.
        case '"':
            entity = attribute ? "&quot;" : nullptr;
            break;
        case '\t':
            entity = attribute ? "&#9;" : nullptr;
            break;
        case '\n':
            entity = attribute ? "&#10;" : nullptr;
            break;
        // CR is escaped in text too, because a parser normalises CR and CR LF to LF everywhere;
        // without the escape, a stored CR would read back as LF.
        case '\r':
            entity = "&#13;";
            break;
        default:
            break;
        }
        if (entity) {
            out.append(run, p - run);
            out.append(entity);
            run = p + 1;
        }
    }
    // Copies the run after the last replacement, or the whole text when nothing was replaced.
    out.append(run, p - run);
}

// A namespace URI as the parser keeps it: an "&" of the file ("&amp;", "&#38;") as "&#38;", a
// reference to a declared entity as written.
void appendNamespaceUri(QByteArray &out, const xmlChar *uri)
{
    const QByteArray text(chars(uri));
    const auto appendText = [&](qsizetype from, qsizetype to) {
        appendEscaped(out, BAD_CAST text.mid(from, to - from).constData(), true);
    };
    // done is the offset of the first byte not yet written. For example, "a&#38;b" gives
    // "a&amp;b", "x&e;y" keeps "&e;", and "a&b" with no ';' gives "a&amp;b" and resumes right
    // after the '&'.
    qsizetype done = 0;
    for (qsizetype amp = text.indexOf('&'); amp >= 0; amp = text.indexOf('&', done)) {
        appendText(done, amp);
        const qsizetype semicolon = text.indexOf(';', amp);
        const QByteArray name =
            semicolon < 0 ? QByteArray() : text.mid(amp + 1, semicolon - amp - 1);
        if (name == "#38") {
            out.append("&amp;");
            done = semicolon + 1;
        } else if (isXmlName(name)) {
            out.append(text.mid(amp, semicolon + 1 - amp));
            done = semicolon + 1;
        } else {
            out.append("&amp;");
            // The bad '&' alone is escaped and the scan resumes after it, so the text up to any
            // later ';' is escaped as plain text.
            done = amp + 1;
        }
    }
    appendText(done, text.size());
}

void appendQualifiedName(QByteArray &out, xmlNsPtr ns, const xmlChar *name)
{
    // A prefix is written only when the namespace has one; names in a default namespace, or in
    // none, go out unprefixed.
    if (ns && ns->prefix) {
        out.append(chars(ns->prefix));
        out.append(':');
    }
    out.append(chars(name));
}

// Entity references stay references, also to an entity the file does not define (declared,
// perhaps, in an external subset that is never loaded); the document type goes along with them.
void appendEntityReference(QByteArray &out, xmlNodePtr node)
{
    // Written by name alone, whether or not the entity is defined, so the file's reference
    // survives the save unexpanded.
    out.append('&');
    out.append(chars(node->name));
    out.append(';');
}

void appendDocumentType(QByteArray &out, xmlNodePtr dtd)
{
    // The buffer is freed by its deleter on every path, the throw included.
    const std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(),
                                                                      xmlBufferFree);
    // Level 0 and format 0 add no indentation. A missing buffer and a failed dump are both
    // reported as out of memory.
    if (!buffer || xmlNodeDump(buffer.get(), dtd->doc, dtd, 0, 0) < 0)
        throw Exception(QStringLiteral("Out of memory"));
    out.append(chars(xmlBufferContent(buffer.get())), xmlBufferLength(buffer.get()));
}

// When endTag is given, it gets the offset of "</" within the whole of out. With out holding the
// declaration, this is the offset in the document: after "<VQ>", it is the declaration's length
// plus 4.
void appendElement(QByteArray &out, xmlNodePtr element, qsizetype *endTag)
{
    out.append('<');
    appendQualifiedName(out, element->ns, element->name);
    // Namespace declarations are written before the attributes, and their URIs go through
    // appendNamespaceUri so that references in them are kept.
    for (xmlNsPtr ns = element->nsDef; ns; ns = ns->next) {
        out.append(" xmlns");
        if (ns->prefix) {
            out.append(':');
            out.append(chars(ns->prefix));
        }
        out.append("=\"");
        appendNamespaceUri(out, ns->href);
        out.append('"');
    }
    for (xmlAttrPtr attr = element->properties; attr; attr = attr->next) {
        out.append(' ');
        appendQualifiedName(out, attr->ns, attr->name);
        out.append("=\"");
        // The value is rebuilt from the attribute's child nodes: text is escaped as attribute
        // text, entity references are kept, and any other kind of node is skipped.
        for (xmlNodePtr part = attr->children; part; part = part->next) {
            if (part->type == XML_TEXT_NODE)
                appendEscaped(out, part->content, true);
            else if (part->type == XML_ENTITY_REF_NODE)
                appendEntityReference(out, part);
        }
        out.append('"');
    }
    out.append('>');
    // Nothing is put between children, so the only layout inside the element is the whitespace
    // text nodes it already holds.
    for (xmlNodePtr child = element->children; child; child = child->next)
        appendNodeXml(out, child);
    // The offset is taken after the children and before the end tag, so bytes inserted there
    // become the element's new last child.
    if (endTag)
        *endTag = out.size();
    out.append("</");
    appendQualifiedName(out, element->ns, element->name);
    out.append('>');
}

} // namespace

void appendNodeXml(QByteArray &out, xmlNodePtr node)
{
    // Node types not listed here, such as attributes or documents, produce nothing.
    switch (node->type) {
    case XML_ELEMENT_NODE:
        appendElement(out, node, nullptr);
        break;
    case XML_TEXT_NODE:
        appendEscaped(out, node->content, false);
        break;
    case XML_ENTITY_REF_NODE:
        appendEntityReference(out, node);
        break;
    case XML_CDATA_SECTION_NODE: {
        // "]]>" would end the section: split it over two adjacent sections, which the parser
        // joins again into the same text.
        QByteArray text(chars(node->content));
        // For example, "a]]>b" becomes "<![CDATA[a]]]]><![CDATA[>b]]>": the first section ends
        // after "a]]", and the second holds ">b".
        text.replace("]]>", "]]]]><![CDATA[>");
        out.append("<![CDATA[");
        out.append(text);
        out.append("]]>");
        break;
    }
    case XML_COMMENT_NODE:
        // Comment text is written as stored, without escaping.
        out.append("<!--");
        out.append(chars(node->content));
        out.append("-->");
        break;
    case XML_PI_NODE:
        out.append("<?");
        out.append(chars(node->name));
        // The space is written only when there is content, so an empty instruction comes out as
        // "<?target?>".
        if (node->content && *node->content) {
            out.append(' ');
            out.append(chars(node->content));
        }
        out.append("?>");
        break;
    case XML_DTD_NODE:
        appendDocumentType(out, node);
        break;
    default:
        break;
    }
}

QByteArray serializeDataDocument(xmlDocPtr doc, qsizetype *rootEndTag,
                                 const QByteArray &documentType)
{
    QByteArray out(Declaration);
    const xmlNodePtr root = xmlDocGetRootElement(doc);
    // Each top-level node, the root included, is followed by LineEnd.
    for (xmlNodePtr node = doc->children; node; node = node->next) {
        if (node == root)
            appendElement(out, node, rootEndTag);
        else if (node->type == XML_DTD_NODE && !documentType.isEmpty())
            out.append(documentType);
        else
            appendNodeXml(out, node);
        out.append(LineEnd);
    }
    return out;
}

namespace
{

// What a killed write left behind is this old; a live write touches its file far more often.
constexpr std::chrono::minutes StaleTempAge{10};

const QString NotRegularText = QStringLiteral("Not a regular file");

// A refusal of openInFolder, or the system's reason.
Exception openError(const QString &path, const QString &refusal)
{
    // errno is read as openInFolder left it, so this must be called at once after the failed open,
    // before any other call can change errno.
    if (errno == EPERM && !refusal.isEmpty())
        return fileError("Cannot open", path, refusal);
    return fileError("Cannot open", path, errno);
}

// A device or a FIFO cannot be replaced by a file: it is written anew where it is. A FIFO that
// nobody reads fails at once (ENXIO), and one whose reader does not keep up (EAGAIN), so neither
// holds up the save.
void writeInPlace(const DataPlace &place, const QString &path, const QByteArray &bytes,
                  const WriteAbandoned *abandoned)
{
    struct stat st;
    QString refusal;
    // The open uses O_WRONLY without O_CREAT, so a device or FIFO that has gone since it was
    // looked at fails here.
    FdCloser file(openInFolder(place.walk, O_WRONLY, 0, &st, &refusal));
    if (file.fd < 0)
        throw openError(path, refusal);
    if (S_ISREG(st.st_mode)) // put there since it was looked at: not to be cut short unseen
        throw fileError("Cannot write", path, EAGAIN);
    // For a device, the status flags are cleared so that its writes wait until done. A FIFO keeps
    // the flags it was opened with, so a full one fails as the comment above describes.
    if (!S_ISFIFO(st.st_mode) && ::fcntl(file.fd, F_SETFL, 0) != 0)
        throw fileError("Cannot write", path, errno);
    // Abandonment is checked after the open and before any byte is written.
    if (abandoned && abandoned->load())
        throw fileError("Cannot write", path, ECANCELED);
    // The close is checked too, since its failure also fails the write.
    if (!writeAll(file.fd, bytes) || !file.close())
        throw fileError("Cannot write", path, errno);
}

// What the kept document of an XML file is checked against: the file as the save found it.
FileStamp stampAt(const DataPlace &place)
{
    struct stat st;
    // Links are not followed. A failed stat yields a default stamp, whose size of -1 makes it
    // invalid, so the next append loads the file again.
    if (::fstatat(place.walk.folder.fd, place.walk.name.constData(), &st, AT_SYMLINK_NOFOLLOW) !=
        0)
        return FileStamp();
    return FileStamp::of(st);
}

} // namespace

bool DataFileKey::operator<(const DataFileKey &other) const
{
    // The comparison is lexicographic on device, inode, then name, which gives std::map the strict
    // order it needs.
    return std::tie(device, inode, name) < std::tie(other.device, other.inode, other.name);
}

DataPlace holdDataPath(const QString &path)
{
    QString refusedLink;
    std::optional<WalkedPath> walk = walkPath(path, &refusedLink);
    // errno is read straight after walkPath; EPERM means a link on the way was refused, and
    // refusedLink names it.
    if (!walk && errno == EPERM)
        throw fileError(
            "Cannot open", path,
            QStringLiteral("The link \"%1\" belongs to another user").arg(nativePath(refusedLink)));
    if (!walk)
        throw fileError("Cannot open", path, errno);
    DataPlace place{std::move(*walk), {}};
    struct stat folder;
    if (::fstat(place.walk.folder.fd, &folder) != 0)
        throw fileError("Cannot open", path, errno);
    // The key comes from the folder's device and inode, so two paths that reach the same folder
    // and name get equal keys.
    place.key = {folder.st_dev, folder.st_ino, place.walk.name};
    return place;
}

void makeDataDirectory(const QString &dir)
{
    const std::optional<WalkedPath> walk = walkPath(dir);
    // The folder is made only when its parent exists, the name is missing and it is not empty. Its
    // result is not checked, and the process umask reduces 0777.
    if (walk && !walk->folderMissing && !walk->exists && !walk->name.isEmpty())
        ::mkdirat(walk->folder.fd, walk->name.constData(), 0777);
}

void replaceFileContent(const DataPlace &place, const QString &path, const QByteArray &bytes,
                        const WriteAbandoned *abandoned, SpecialFile special)
{
    // A missing folder is reported as ENOENT before anything is created.
    if (place.walk.folderMissing)
        throw fileError("Cannot create", path, ENOENT);
    const int folder = place.walk.folder.fd;
    const QByteArray &name = place.walk.name;
    struct stat old;
    // replacing is true when anything exists at the name, a link included, since the link itself
    // is examined.
    const bool replacing = ::fstatat(folder, name.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (replacing && S_ISLNK(old.st_mode)) // put there since the path was walked
        throw fileError("Cannot open", path, ELOOP);
    // A directory falls through to the temporary-and-rename path, where renaming a file over it
    // fails.
    if (replacing && !S_ISREG(old.st_mode) && !S_ISDIR(old.st_mode)) {
        if (special == SpecialFile::Refuse)
            throw fileError("Cannot open", path, NotRegularText);
        writeInPlace(place, path, bytes, abandoned);
        return;
    }
    if (replacing) {
        struct stat folderSt;
        if (::fstat(folder, &folderSt) != 0)
            throw fileError("Cannot open", path, errno);
        if (const QString reason = foreignFileReason(folderSt, old); !reason.isEmpty())
            throw fileError("Cannot open", path, reason);
    }
    removeStaleTemporaries(folder, StaleTempAge);
    FdCloser temp;
    QByteArray tempName;
    // O_EXCL makes a name that is taken fail with EEXIST, and then another name is tried. Any
    // other error, or EEXIST on the 100th attempt, throws.
    for (int attempt = 1; temp.fd < 0; ++attempt) {
        tempName = temporaryName(name);
        temp.fd = ::openat(folder, tempName.constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (temp.fd < 0 && (errno != EEXIST || attempt == 100))
            throw fileError("Cannot create", path, errno);
    }
    // Every failure after the temporary exists goes through fail, which closes and removes the
    // temporary before throwing, so only the old file remains.
    const auto fail = [&](int error) {
        temp.close();
        ::unlinkat(folder, tempName.constData(), 0);
        throw fileError("Cannot write", path, error);
    };
    if (replacing) {
        // Owner first: a change of owner clears the set-id bits. The temporary's group may be
        // the folder's (setgid), not ours. Only root can give a file away; anybody else's
        // replacement is their own.
        struct stat made;
        if (::fstat(temp.fd, &made) != 0)
            fail(errno);
        if ((old.st_uid != made.st_uid || old.st_gid != made.st_gid) &&
            ::fchown(temp.fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
            fail(errno);
        // The mask keeps the permission, set-id and sticky bits, not the file type: 0100644
        // becomes 0644. A new file keeps 0666 reduced by the umask.
        if (::fchmod(temp.fd, old.st_mode & 07777) != 0)
            fail(errno);
    }
    // The new content must be on disk before the rename makes it the file.
    if (!writeAll(temp.fd, bytes) || ::fsync(temp.fd) != 0 || !temp.close())
        fail(errno);
    // This is the last check before the rename commits the new content.
    if (abandoned && abandoned->load())
        fail(ECANCELED);
    // renameat swaps the name over in one step. If it fails, the temporary is removed and the old
    // file stays.
    if (::renameat(folder, tempName.constData(), folder, name.constData()) != 0)
        fail(errno);
}

void appendToFile(const DataPlace &place, const QString &path, const QByteArray &bytes,
                  const WriteAbandoned *abandoned)
{
    struct stat before;
    QString refusal;
    // O_APPEND makes each write land at the current end; before holds the file's state as it was
    // opened.
    FdCloser file(openInFolder(place.walk, O_WRONLY | O_CREAT | O_APPEND, 0666, &before, &refusal));
    if (file.fd < 0)
        throw openError(path, refusal);
    if (abandoned && abandoned->load())
        throw fileError("Cannot write", path, ECANCELED);
    if (!writeAll(file.fd, bytes)) {
        // errno is saved before ftruncate can change it. Only EINTR repeats the cut, and a
        // non-regular file is never cut.
        const int error = errno;
        // A torn save goes again, so that the next one starts on a whole line.
        while (S_ISREG(before.st_mode) && ::ftruncate(file.fd, before.st_size) != 0 &&
               errno == EINTR) {
        }
        throw fileError("Cannot write", path, error);
    }
    // A network file system may report a failed write only here.
    if (!file.close())
        throw fileError("Cannot write", path, errno);
}

bool fileExists(const DataPlace &place)
{
    struct stat st;
    // Links are not followed, so a link at the place counts as existing even when it dangles.
    return ::fstatat(place.walk.folder.fd, place.walk.name.constData(), &st,
                     AT_SYMLINK_NOFOLLOW) == 0 &&
           !S_ISDIR(st.st_mode);
}

FileStamp FileStamp::of(const struct stat &st)
{
    FileStamp stamp;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    // The seconds and nanoseconds are joined: 2 s and 5 ns give 2000000005.
    stamp.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.ctimeNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return stamp;
}

std::shared_ptr<XmlDataFile> XmlDataFile::forFile(const DataFileKey &key)
{
    // Function-local statics: one map and its mutex serve every call in the process.
    static std::mutex mutex;
    static std::map<DataFileKey, std::weak_ptr<XmlDataFile>> files;
    std::lock_guard lock(mutex);
    // operator[] inserts an empty weak_ptr for a new key, and lock() returns null for an empty or
    // expired one.
    std::weak_ptr<XmlDataFile> &slot = files[key];
    std::shared_ptr<XmlDataFile> file = slot.lock();
    if (!file) {
        // The constructor is private, so the object is made with new rather than make_shared.
        file.reset(new XmlDataFile(key));
        slot = file;
    }
    // Yesterday's files are no longer held by anybody.
    std::erase_if(files, [](const auto &entry) { return entry.second.expired(); });
    return file;
}

void XmlDataFile::append(const DataPlace &place, const std::function<void(xmlNodePtr)> &initRoot,
                         const std::function<void(xmlNodePtr)> &fillData,
                         const WriteAbandoned *abandoned)
{
    const QString &path = place.walk.resolved;
    struct stat st;
    QString refusal;
    FdCloser file(openInFolder(place.walk, O_RDONLY, 0, &st, &refusal));
    const bool exists = file.fd >= 0;
    if (!exists && errno == ENXIO) // a socket
        throw fileError("Cannot open", path, NotRegularText);
    // A missing file (ENOENT) is not an error: it starts a new document.
    if (!exists && errno != ENOENT)
        throw openError(path, refusal);
    if (exists && !S_ISREG(st.st_mode))
        throw fileError("Cannot open", path, NotRegularText);
    QByteArray current;
    qsizetype insertAt = -1;
    // The kept bytes are reused only when device, inode, size and both times all match, so any
    // change by another writer forces a reload.
    if (exists && m_stamp.valid() && FileStamp::of(st) == m_stamp) {
        current = m_bytes; // unchanged since our last save: no need to parse it again
        insertAt = m_insertAt;
    } else {
        // The kept state is cleared first, so that a load that throws leaves nothing stale behind.
        invalidate();
        try {
            if (exists) {
                const std::optional<QByteArray> bytes =
                    readRegularFile(file.fd, std::numeric_limits<qsizetype>::max());
                if (!bytes)
                    throw fileError("Cannot load", path, errno);
                const std::unique_ptr<ConfigDocument> loaded =
                    ConfigDocument::loadDataBytes(*bytes, path);
                // The loaded file is serialised again in this layout, with its own document type
                // text, which yields insertAt and keeps its root's name.
                current =
                    serializeDataDocument(loaded->doc(), &insertAt, loaded->documentTypeText());
            } else {
                const std::unique_ptr<xmlDoc, XmlDocDeleter> doc(xmlNewDoc(BAD_CAST "1.0"));
                const xmlNodePtr root = xmlNewDocNode(doc.get(), nullptr, BAD_CAST "VQ", nullptr);
                xmlDocSetRootElement(doc.get(), root);
                initRoot(root);
                current = serializeDataDocument(doc.get(), &insertAt);
            }
        } catch (const std::bad_alloc &) {
            throw fileError("Cannot load", path, ENOMEM);
        }
    }
    // The read descriptor is closed before the replacement is written.
    file.close();

    const std::unique_ptr<xmlNode, XmlNodeDeleter> data(xmlNewNode(nullptr, BAD_CAST "data"));
    fillData(data.get());
    QByteArray entry;
    appendNodeXml(entry, data.get());

    QByteArray next;
    next.reserve(current.size() + entry.size());
    // The splice: for "decl<VQ></VQ>\r\n" with insertAt at "</VQ>", next is "decl<VQ>", then the
    // entry, then "</VQ>\r\n".
    next.append(current.constData(), insertAt);
    next.append(entry);
    next.append(current.constData() + insertAt, current.size() - insertAt);
    // Special files are refused here. When this throws, the members below keep their earlier
    // values; after a reload, those were cleared.
    replaceFileContent(place, path, next, abandoned, SpecialFile::Refuse);

    m_bytes = next;
    // The next entry goes after this one, at the same end tag, which is now entry.size() bytes
    // further on.
    m_insertAt = insertAt + entry.size();
    // The stamp is taken after the rename, from the new file.
    m_stamp = stampAt(place);
}

void XmlDataFile::invalidate()
{
    // The default stamp has a size of -1, so it is invalid and the next append reads the file.
    m_stamp = FileStamp();
    m_bytes.clear();
    m_insertAt = -1;
}

void setAttribute(xmlNodePtr element, const char *name, const QString &value)
{
    // The value is stored as UTF-8; xmlSetProp replaces an attribute of the same name that is
    // already there.
    xmlSetProp(element, BAD_CAST name, BAD_CAST value.toUtf8().constData());
}

void appendTextElement(xmlNodePtr parent, const char *name, const QString &text)
{
    const xmlNodePtr child = xmlNewNode(nullptr, BAD_CAST name);
    // The text node becomes the child of the new element, which is then added as the parent's last
    // child.
    xmlAddChild(child, xmlNewText(BAD_CAST text.toUtf8().constData()));
    xmlAddChild(parent, child);
}

} // namespace vq
