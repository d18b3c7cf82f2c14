#pragma once

#include "platform/safe_files.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <libxml/tree.h>
#include <memory>
#include <sys/stat.h>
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

// A data file's identity, whatever path names it: its folder (device and inode) and its name
// there.
struct DataFileKey {
    dev_t device = 0;
    ino_t inode = 0;
    QByteArray name;

    bool operator==(const DataFileKey &) const = default;
    bool operator<(const DataFileKey &other) const;
};

// Where a save's file is, held for the save: its path walked by descriptors (walkPath), every
// link on the way the saver's or root's. What the writes below do, they do in the folder that
// was walked, so names renamed or swapped since change nothing.
struct DataPlace {
    WalkedPath walk;
    DataFileKey key;
};

// Walks path for a save. vq::Exception names the path and the link of another user ("Cannot open
// file "a/b.xml". The link "a" belongs to another user"), or the system's reason. A missing
// folder on the way is no error here: the writes below fail on it as their first step would.
DataPlace holdDataPath(const QString &path);

// Makes the folder dir names, one level only, when it is missing, walking as holdDataPath does.
// A failure is ignored: it shows when the file cannot be written.
void makeDataDirectory(const QString &dir);

// What replaceFileContent does with a device or a FIFO at the place.
enum class SpecialFile { WriteInPlace, Refuse };

// Replaces the file's content: a temporary file in the same folder, written, synced to disk,
// given the mode, owner and group of the file it replaces and renamed over it. Stale temporaries
// in the folder that killed writes left are removed. On any failure, or when abandoned is set
// before the rename, the old file stays as it was and vq::Exception names the file (path) and the
// reason, such as another user's file in a folder others may write. A device or a FIFO is not
// replaced but written anew in place (a FIFO that nobody reads fails the write at once), or
// refused.
void replaceFileContent(const DataPlace &place, const QString &path, const QByteArray &bytes,
                        const WriteAbandoned *abandoned = nullptr,
                        SpecialFile special = SpecialFile::WriteInPlace);

// Appends bytes at the end of the file, creating it when missing. A write that fails part-way is
// undone (the file is cut back to its old size), so the file still ends where the last whole save
// ended; vq::Exception names the file (path) and the reason. A FIFO or a device is written where
// it is without waiting: a FIFO that nobody reads, or that is full, fails at once. Nothing is
// written when abandoned is set once the file is open.
void appendToFile(const DataPlace &place, const QString &path, const QByteArray &bytes,
                  const WriteAbandoned *abandoned = nullptr);

// True for an existing file at the place that is not a directory.
bool fileExists(const DataPlace &place);

// Identity and version of a file on disk, to tell whether someone else changed it.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;

    static FileStamp of(const struct stat &st);
    bool valid() const { return size >= 0; }
    bool operator==(const FileStamp &) const = default;
};

// An XML data file that grows by one element per save. It keeps the last content it wrote and
// reuses it while the file on disk is unchanged, so a save costs one write of the file instead of
// a parse and a serialisation of the whole day. Savers that write the same file share one, by
// its identity, whatever path names it.
class XmlDataFile
{
public:
    // The one object for this file while anybody holds it. Any thread; its users take turns.
    static std::shared_ptr<XmlDataFile> forFile(const DataFileKey &key);

    const DataFileKey &key() const { return m_key; }

    // Appends an element "data" under the root of the file at the place and saves the file. A
    // missing file begins a new document whose root "VQ" initRoot fills; an existing one is
    // loaded (the entry goes under its root, whatever its name): only a regular file, and one
    // that fits in memory. fillData fills the new element. The save is replaceFileContent's,
    // abandoned included; the errors name the resolved path.
    void append(const DataPlace &place, const std::function<void(xmlNodePtr root)> &initRoot,
                const std::function<void(xmlNodePtr data)> &fillData,
                const WriteAbandoned *abandoned = nullptr);

    // Forgets the kept content; the next save loads the file.
    void invalidate();

private:
    explicit XmlDataFile(const DataFileKey &key) : m_key(key) {}

    const DataFileKey m_key;
    FileStamp m_stamp;
    QByteArray m_bytes;
    qsizetype m_insertAt = -1;
};

// Element and attribute helpers for building entries (UTF-8 texts).
void setAttribute(xmlNodePtr element, const char *name, const QString &value);
void appendTextElement(xmlNodePtr parent, const char *name, const QString &text);

} // namespace vq
