#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <libxml/tree.h>
#include <memory>
#include <sys/types.h>

// The savers' data files: the XML layout (declaration, CR LF, the whole root on one line, a start
// and an end tag for every element, CR LF), atomic replacement, and the text-file writes.
namespace vq
{

// The document in the data-file layout. When rootEndTag is given, it receives the offset of the
// root element's end tag, where the next entry goes. A documentType given (the declaration as a
// loaded file wrote it) stands in place of the document type the tree holds.
QByteArray serializeDataDocument(xmlDocPtr doc, qsizetype *rootEndTag = nullptr,
                                 const QByteArray &documentType = QByteArray());
// One node (and its subtree) in the same layout.
void appendNodeXml(QByteArray &out, xmlNodePtr node);

// Set when the engine has stopped waiting for a write: the write then commits nothing.
using WriteAbandoned = std::atomic<bool>;

// The file a data path names: absolute, every link on the way followed when it is the caller's
// or root's (resolveOwnLinks). vq::Exception names the path and the link of another user, or the
// system's reason, when it cannot be resolved. The writes below go to this file, so a link of
// another user is never written through and a link of the caller's own is written through.
QString resolveDataPath(const QString &path);

// Replaces the file's content: a temporary file in the same directory, written, synced to disk,
// given the mode and owner of the file it replaces and renamed over it (the link of the path
// stays a link). Temporary files of the file that a killed write left are removed. On any
// failure, or when abandoned is set before the rename, the old file stays as it was and
// vq::Exception names the file and the system's reason. A device or a FIFO is not replaced but
// written anew in place; a FIFO that nobody reads fails the write at once.
void replaceFileContent(const QString &path, const QByteArray &bytes,
                        const WriteAbandoned *abandoned = nullptr);

// Appends bytes at the end of the file, creating it when missing. A write that fails part-way is
// undone (the file is cut back to its old size), so the file still ends where the last whole save
// ended; vq::Exception names the file and the system's reason. Nothing is written when abandoned
// is set once the file is open.
void appendToFile(const QString &path, const QByteArray &bytes,
                  const WriteAbandoned *abandoned = nullptr);

// True for an existing file that is not a directory.
bool fileExists(const QString &path);

// Identity and version of a file on disk, to tell whether someone else changed it.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;

    static FileStamp of(const QString &path); // size -1 when the file cannot be read
    bool valid() const { return size >= 0; }
    bool operator==(const FileStamp &) const = default;
};

// An XML data file that grows by one element per save. It keeps the last content it wrote and
// reuses it while the file on disk is unchanged, so a save costs one write of the file instead of
// a parse and a serialisation of the whole day. Savers that write the same path share one: give
// it the resolved path (resolveDataPath), so that every name of the file finds the same one.
class XmlDataFile
{
public:
    // The one object for this path while anybody holds it. Any thread; its users take turns.
    static std::shared_ptr<XmlDataFile> forPath(const QString &path);

    QString path() const { return m_path; }

    // Appends an element "data" under the root of the file and saves the file. A missing file
    // begins a new document whose root "VQ" initRoot fills; an existing one is loaded (the entry
    // goes under its root, whatever its name). fillData fills the new element. The save is
    // replaceFileContent's, abandoned included.
    void append(const std::function<void(xmlNodePtr root)> &initRoot,
                const std::function<void(xmlNodePtr data)> &fillData,
                const WriteAbandoned *abandoned = nullptr);

    // Forgets the kept content; the next save loads the file.
    void invalidate();

private:
    explicit XmlDataFile(const QString &path) : m_path(path) {}

    const QString m_path;
    FileStamp m_stamp;
    QByteArray m_bytes;
    qsizetype m_insertAt = -1;
};

// Element and attribute helpers for building entries (UTF-8 texts).
void setAttribute(xmlNodePtr element, const char *name, const QString &value);
void appendTextElement(xmlNodePtr parent, const char *name, const QString &text);

} // namespace vq
