#include "platform/registry_store.h"

#include "platform/event_log.h"
#include "platform/exceptions.h"
#include "platform/safe_files.h"
#include "platform/win_error.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QStringDecoder>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vq
{

namespace
{

const QString kHeader = QStringLiteral("Windows Registry Editor Version 5.00");
const QString kRoot = QStringLiteral("HKEY_LOCAL_MACHINE");

struct Value {
    QString name;
    RegValue data;
    // The data as the file writes it. A value read from the file keeps its text, so that a type
    // or a layout of bytes this store would write otherwise survives every save unchanged.
    QString stored;
    // The line's bytes, for a line read from the file that is not UTF-8 (edited by hand in
    // another encoding): written back as they are until the value is set anew.
    QByteArray raw;
};

// Names compare without regard to case: code point by code point, each simply case-folded, as
// both QString::compare(Qt::CaseInsensitive) and toCaseFolded() do. The indexes below are keyed
// by the folded name.
struct Key {
    QString path;   // relative to the root, as first written; "" is the root itself
    QByteArray raw; // the line "[...]" as read, when it is not UTF-8 (see Value::raw)
    std::vector<Value> values;
    // Folded value name -> position in values, built only for a key of many values.
    QHash<QString, size_t> index;
    static constexpr size_t IndexFrom = 16;

    Value *find(const QString &name)
    {
        if (values.size() < IndexFrom) {
            for (Value &v : values) {
                if (v.name.compare(name, Qt::CaseInsensitive) == 0)
                    return &v;
            }
            return nullptr;
        }
        if (index.isEmpty()) {
            for (size_t i = 0; i < values.size(); ++i)
                index.insert(values[i].name.toCaseFolded(), i);
        }
        const auto it = index.constFind(name.toCaseFolded());
        return it == index.cend() ? nullptr : &values[*it];
    }
    void set(const QString &name, const RegValue &data, const QString &stored,
             const QByteArray &raw = {})
    {
        Value *v = find(name);
        if (!v) {
            if (!index.isEmpty())
                index.insert(name.toCaseFolded(), values.size());
            v = &values.emplace_back(Value{name, {}, {}, {}});
        }
        v->data = data;
        v->stored = stored;
        v->raw = raw;
    }
    bool remove(const QString &name)
    {
        const Value *v = find(name);
        if (!v)
            return false;
        values.erase(values.begin() + (v - values.data()));
        index.clear(); // built again by the next lookup
        return true;
    }
};

// The whole hive in file order, with an index by folded path so that reading and writing stay
// linear in the size of the store.
struct Hive {
    std::vector<Key> keys;
    QHash<QString, size_t> index; // folded path -> position in keys

    Key *find(const QString &path)
    {
        const auto it = index.constFind(path.toCaseFolded());
        return it == index.cend() ? nullptr : &keys[*it];
    }
    Key &add(const QString &path)
    {
        index.insert(path.toCaseFolded(), keys.size());
        return keys.emplace_back(Key{path, {}, {}, {}});
    }
    void reindex()
    {
        index.clear();
        for (size_t i = 0; i < keys.size(); ++i)
            index.insert(keys[i].path.toCaseFolded(), i);
    }
};

QString normalizeKey(const QString &key)
{
    QStringList parts = key.split(u'\\', Qt::SkipEmptyParts);
    return parts.join(u'\\');
}

bool isUnder(const QString &path, const QString &key)
{
    if (key.isEmpty())
        return true;
    return path.compare(key, Qt::CaseInsensitive) == 0 ||
           (path.size() > key.size() && path.at(key.size()) == u'\\' &&
            path.left(key.size()).compare(key, Qt::CaseInsensitive) == 0);
}

QString rootDir()
{
    const QByteArray env = qgetenv("VQ_REGISTRY_ROOT");
    return env.isEmpty() ? QStringLiteral("/var/lib/vqwatch/registry")
                         : QString::fromLocal8Bit(env);
}

// ---- parsing ----

// A number in hex digits. toUInt stops at a NUL as at the end of the text, so that "7<NUL>junk"
// would read as 7: a NUL is refused here like any other character after the number.
uint hexNumber(QStringView text, bool *ok)
{
    if (text.contains(QChar(0))) {
        *ok = false;
        return 0;
    }
    return text.toUInt(ok, 16);
}

QByteArray parseHexBytes(QStringView text, bool *ok)
{
    QByteArray out;
    out.reserve(text.size() / 3 + 1);
    *ok = true;
    for (QStringView item : text.tokenize(u',', Qt::SkipEmptyParts)) {
        bool itemOk = false;
        const uint b = hexNumber(item.trimmed(), &itemOk);
        if (!itemOk || b > 0xFF) {
            *ok = false;
            return {};
        }
        out.append(char(b));
    }
    return out;
}

QString fromUtf16Le(const QByteArray &bytes)
{
    QString s;
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        s.append(QChar(ushort(uchar(bytes[i]) | (uchar(bytes[i + 1]) << 8))));
    // Windows stores the terminating NUL(s); they are not part of the text.
    if (s.endsWith(QChar(0)))
        s.chop(1);
    return s;
}

QByteArray toUtf16Le(const QString &s, int terminators)
{
    QByteArray out;
    out.reserve((s.size() + terminators) * 2);
    for (QChar c : s) {
        out.append(char(c.unicode() & 0xFF));
        out.append(char(c.unicode() >> 8));
    }
    for (int i = 0; i < terminators; ++i)
        out.append("\0\0", 2);
    return out;
}

// Fails with the code of a store that cannot be read: without one, an install that meets it
// would report "Access is denied".
[[noreturn]] void malformed(int line)
{
    throw RegistryError(QStringLiteral("Malformed registry file %1 at line %2")
                            .arg(RegistryStore::filePath())
                            .arg(line),
                        ERROR_REGISTRY_IO_FAILED);
}

// Reads a quoted string starting at pos (on the opening quote); returns the position after the
// closing quote, or -1.
qsizetype readQuoted(QStringView line, qsizetype pos, QString *out)
{
    out->clear();
    for (qsizetype i = pos + 1; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (c == u'\\' && i + 1 < line.size()) {
            out->append(line.at(++i));
        } else if (c == u'"') {
            return i + 1;
        } else {
            out->append(c);
        }
    }
    return -1;
}

RegValue parseData(const QString &data, int lineNo)
{
    RegValue v;
    if (data.startsWith(u'"')) {
        QString s;
        if (readQuoted(data, 0, &s) != data.size())
            malformed(lineNo);
        return RegValue::string(s);
    }
    if (data.startsWith(QLatin1String("dword:"), Qt::CaseInsensitive)) {
        bool ok = false;
        v.type = RegType::Dword;
        v.dword = hexNumber(QStringView(data).mid(6), &ok);
        if (!ok)
            malformed(lineNo);
        return v;
    }
    if (data.startsWith(QLatin1String("hex"), Qt::CaseInsensitive)) {
        const qsizetype colon = data.indexOf(u':');
        if (colon < 0)
            malformed(lineNo);
        quint32 type = 3;
        const QString tag = data.left(colon);
        if (tag.size() > 3) {
            if (!tag.startsWith(QLatin1String("hex("), Qt::CaseInsensitive) || !tag.endsWith(u')'))
                malformed(lineNo);
            bool ok = false;
            type = hexNumber(QStringView(tag).mid(4, tag.size() - 5), &ok);
            if (!ok)
                malformed(lineNo);
        }
        bool ok = false;
        const QByteArray bytes = parseHexBytes(QStringView(data).mid(colon + 1), &ok);
        if (!ok)
            malformed(lineNo);
        v.type = RegType(type);
        if (v.type == RegType::Sz || v.type == RegType::ExpandSz) {
            v.text = fromUtf16Le(bytes);
        } else if (v.type == RegType::MultiSz) {
            QString s = fromUtf16Le(bytes); // items\0items\0 (one terminator already cut)
            if (s.endsWith(QChar(0)))
                s.chop(1);
            v.text = s;
        } else if (v.type == RegType::Dword && bytes.size() == 4) {
            v.dword = quint32(uchar(bytes[0])) | quint32(uchar(bytes[1])) << 8 |
                      quint32(uchar(bytes[2])) << 16 | quint32(uchar(bytes[3])) << 24;
        } else {
            v.binary = bytes;
        }
        return v;
    }
    malformed(lineNo);
}

// The file's text. This store writes UTF-8; a file edited by hand may hold lines in another
// encoding. Such a line is read byte for byte as Latin-1, so that no byte is lost or replaced,
// and its bytes are kept to be written back as they were.
struct Text {
    QString text;
    // Only for a file with such lines: every line's bytes and whether it is one of them, by
    // line number from 0.
    std::vector<QByteArrayView> lines;
    std::vector<bool> odd;

    // The bytes of lines first to last (from 0) when one of them is not UTF-8; else empty.
    // Blanks at either end are dropped, but not before the start of the last line: a blank line
    // that ends a continuation keeps the line break before it, or the next save would join the
    // backslash to whatever line follows.
    QByteArray raw(int first, int last) const
    {
        if (odd.empty() ||
            std::find(odd.begin() + first, odd.begin() + last + 1, true) == odd.begin() + last + 1)
            return {};
        const QByteArrayView lastLine = lines[size_t(last)];
        const char *begin = lines[size_t(first)].data();
        const char *end = lastLine.data() + lastLine.size();
        const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        while (end > lastLine.data() && blank(end[-1]))
            --end;
        while (begin < end && blank(*begin))
            ++begin;
        return QByteArray(begin, end - begin);
    }
};

Text decode(const QByteArray &content)
{
    using Flag = QStringConverter::Flag;
    QStringDecoder utf8(QStringConverter::Utf8, Flag::Stateless | Flag::ConvertInitialBom);
    Text out{utf8.decode(content), {}, {}};
    if (!utf8.hasError())
        return out;
    out.text.clear();
    for (qsizetype pos = 0; pos <= content.size();) {
        const qsizetype found = content.indexOf('\n', pos);
        const qsizetype end = found < 0 ? content.size() : found;
        const QByteArrayView line(content.constData() + pos, end - pos);
        utf8.resetState();
        QString decoded = utf8.decode(line);
        out.odd.push_back(utf8.hasError());
        if (out.odd.back())
            decoded = QString::fromLatin1(line);
        out.lines.push_back(line);
        out.text += decoded;
        if (found >= 0)
            out.text += u'\n';
        pos = end + 1;
    }
    return out;
}

Hive parse(const QByteArray &content)
{
    Hive hive;
    const Text decoded = decode(content);
    QStringView text = decoded.text;
    if (text.startsWith(QChar(0xFEFF)))
        text = text.mid(1);
    qsizetype pos = 0;
    int number = 0;
    const auto nextLine = [&] {
        const qsizetype end = text.indexOf(u'\n', pos);
        const QStringView line = text.mid(pos, (end < 0 ? text.size() : end) - pos);
        pos = end < 0 ? text.size() + 1 : end + 1;
        ++number;
        return line.trimmed();
    };
    Key *current = nullptr;
    bool headerSeen = false;
    while (pos <= text.size()) {
        QStringView line = nextLine();
        const int lineNo = number;
        // A comment ends at its line end, also when its last character is a backslash.
        if (line.isEmpty() || line.startsWith(u';'))
            continue;
        // Hex data may go on over lines ended by a backslash; no other line ends with one.
        QString joined;
        if (line.endsWith(u'\\')) {
            joined = line.toString();
            while (joined.endsWith(u'\\') && pos <= text.size()) {
                joined.chop(1);
                joined += nextLine();
            }
            line = joined;
        }
        if (!headerSeen) {
            if (line != kHeader)
                malformed(lineNo);
            headerSeen = true;
            continue;
        }
        const QByteArray raw = decoded.raw(lineNo - 1, number - 1);
        if (line.startsWith(u'[')) {
            if (!line.endsWith(u']'))
                malformed(lineNo);
            const QStringView path = line.mid(1, line.size() - 2);
            if (!path.startsWith(kRoot, Qt::CaseInsensitive))
                malformed(lineNo);
            const QString key = normalizeKey(path.mid(kRoot.size()).toString());
            current = hive.find(key);
            if (!current) {
                current = &hive.add(key);
                current->raw = raw;
            }
            continue;
        }
        if (!current)
            malformed(lineNo);
        QString name;
        qsizetype after;
        if (line.startsWith(u'@')) {
            after = 1;
        } else if (line.startsWith(u'"')) {
            after = readQuoted(line, 0, &name);
            if (after < 0)
                malformed(lineNo);
        } else {
            malformed(lineNo);
        }
        if (after >= line.size() || line.at(after) != u'=')
            malformed(lineNo);
        const QString stored = line.mid(after + 1).trimmed().toString();
        current->set(name, parseData(stored, lineNo), stored, raw);
    }
    return hive;
}

// ---- writing ----

QString quote(const QString &s)
{
    QString out = QStringLiteral("\"");
    for (QChar c : s) {
        if (c == u'\\' || c == u'"')
            out.append(u'\\');
        out.append(c);
    }
    out.append(u'"');
    return out;
}

QString hexList(const QByteArray &bytes)
{
    QStringList items;
    items.reserve(bytes.size());
    for (char b : bytes)
        items.append(QStringLiteral("%1").arg(uint(uchar(b)), 2, 16, QChar(u'0')));
    return items.join(u',');
}

QString formatData(const RegValue &v)
{
    switch (v.type) {
    case RegType::Sz:
        if (v.text.contains(QChar(0)) || v.text.contains(u'\n') || v.text.contains(u'\r'))
            return QStringLiteral("hex(1):") + hexList(toUtf16Le(v.text, 1));
        return quote(v.text);
    case RegType::ExpandSz:
        return QStringLiteral("hex(2):") + hexList(toUtf16Le(v.text, 1));
    case RegType::MultiSz:
        return QStringLiteral("hex(7):") + hexList(toUtf16Le(v.text, v.text.isEmpty() ? 1 : 2));
    case RegType::Dword:
        return QStringLiteral("dword:%1").arg(v.dword, 8, 16, QChar(u'0'));
    case RegType::Binary:
        return QStringLiteral("hex:") + hexList(v.binary);
    default:
        return QStringLiteral("hex(%1):").arg(quint32(v.type), 0, 16) + hexList(v.binary);
    }
}

QByteArray serialize(const Hive &hive)
{
    QByteArray bytes;
    QString out = kHeader + QStringLiteral("\r\n\r\n");
    // A line kept as bytes goes out between the text before it and the text after it.
    const auto line = [&](const QByteArray &raw, const auto &text) {
        if (raw.isEmpty()) {
            out += text();
        } else {
            bytes += out.toUtf8();
            bytes += raw;
            out.clear();
        }
        out += QStringLiteral("\r\n");
    };
    for (const Key &k : hive.keys) {
        line(k.raw,
             [&] { return u'[' + kRoot + (k.path.isEmpty() ? QString() : u'\\' + k.path) + u']'; });
        for (const Value &v : k.values) {
            line(v.raw, [&] {
                return (v.name.isEmpty() ? QStringLiteral("@") : quote(v.name)) + u'=' + v.stored;
            });
        }
        out += QStringLiteral("\r\n");
    }
    bytes += out.toUtf8();
    return bytes;
}

// What the service manager reports for a store it cannot read or write.
quint32 errorCode(int err)
{
    switch (err) {
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

QString errorText(int err)
{
    return QString::fromLocal8Bit(strerror(err));
}

// A registry dir is refused when another user could change what it holds: the store steers
// root's services. The event log learns of a refusal once, not on every read, until the dir
// passes again or is refused for another reason.
RepeatedRefusals refusals;

[[noreturn]] void refuseDirectory(const QString &dir, const QString &reason)
{
    const QString text =
        QStringLiteral("The registry directory %1 is refused: %2. It must be a directory of root "
                       "(or of the user running the services) that only its owner may write to, "
                       "such as mode 0755.")
            .arg(dir, reason);
    if (refusals.isNew(text))
        reportEvent(QStringLiteral("Service Control Manager"), EVENTLOG_ERROR_TYPE, 0, 0, {text});
    throw RegistryError(QStringLiteral("Cannot use registry directory %1: %2").arg(dir, reason),
                        ERROR_ACCESS_DENIED, reason);
}

// False when the registry dir is missing, which holds an empty store; raises when it is refused.
bool checkDirectoryForRead(const QString &dir)
{
    const QString reason = untrustedDirectoryReason(dir);
    if (reason.isEmpty()) {
        refusals.passed();
        return true;
    }
    struct stat st;
    if (::lstat(QFile::encodeName(dir).constData(), &st) != 0 && errno == ENOENT)
        return false;
    refuseDirectory(dir, reason);
}

[[noreturn]] void readFailed(const QString &path, int err, const QString &reason = {})
{
    throw RegistryError(QStringLiteral("Cannot read registry file %1: %2")
                            .arg(path, reason.isEmpty() ? errorText(err) : reason),
                        errorCode(err));
}

Hive load()
{
    if (!checkDirectoryForRead(rootDir()))
        return {};
    // Opened without asking first whether it exists: a store being replaced is the old or the
    // new file to an open, never a missing one. Non-blocking, so that a pipe put there cannot
    // hold the reader.
    const QString path = RegistryStore::filePath();
    FdCloser fd{::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (fd.fd < 0) {
        if (errno == ENOENT)
            return {};
        readFailed(path, errno);
    }
    struct stat st;
    if (::fstat(fd.fd, &st) != 0)
        readFailed(path, errno);
    if (!S_ISREG(st.st_mode))
        readFailed(path, EINVAL, QStringLiteral("it is not a regular file"));
    QFile file;
    if (!file.open(fd.fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        readFailed(path, EIO, file.errorString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        readFailed(path, EIO, file.errorString());
    return parse(bytes);
}

// Holds the store's exclusive lock (a side file only its owner can open, see LockFile) for one
// read-modify-write. Another writer holds it for milliseconds: a wait of seconds means a stuck
// program, reported rather than waited out.
class WriteLock
{
public:
    WriteLock()
    {
        const QString dir = rootDir();
        bool refused = false;
        if (const QString reason = prepareTrustedDirectory(dir, 0755, &refused);
            !reason.isEmpty()) {
            const int err = errno;
            if (refused)
                refuseDirectory(dir, reason);
            throw RegistryError(
                QStringLiteral("Cannot create registry directory %1: %2").arg(dir, reason),
                errorCode(err));
        }
        refusals.passed();
        m_lock.emplace(RegistryStore::filePath() + QStringLiteral(".lock"), kWait);
        if (!m_lock->ok())
            throw RegistryError(m_lock->errorText());
    }

private:
    static constexpr std::chrono::seconds kWait{20};
    std::optional<LockFile> m_lock;
};

[[noreturn]] void writeFailed(int err)
{
    throw RegistryError(QStringLiteral("Cannot write registry file %1: %2")
                            .arg(RegistryStore::filePath(), errorText(err)),
                        errorCode(err));
}

// Replaces the store by a file written beside it, synced and renamed over it: on a full disk the
// old store stays as it was, byte for byte, and the caller learns why.
void save(const Hive &hive)
{
    const QString path = RegistryStore::filePath();
    // The store keeps its mode, owner and group; a new one is readable by all, whatever the umask.
    struct stat old;
    const bool replacing =
        ::lstat(QFile::encodeName(path).constData(), &old) == 0 && S_ISREG(old.st_mode);
    const mode_t mode = replacing ? old.st_mode & 07777 : 0644;
    const std::optional<FileOwner> owner =
        replacing ? std::optional(FileOwner{old.st_uid, old.st_gid}) : std::nullopt;
    if (!writeFileAtomically(path, serialize(hive), mode, Durability::OnDisk, owner))
        writeFailed(errno);
}

Key &ensureKey(Hive &hive, const QString &path)
{
    // Parents first, as the registry editor lists them.
    const QStringList parts = path.split(u'\\', Qt::SkipEmptyParts);
    QString sofar;
    Key *key = nullptr;
    for (const QString &part : parts) {
        sofar = sofar.isEmpty() ? part : sofar + u'\\' + part;
        key = hive.find(sofar);
        if (!key)
            key = &hive.add(sofar);
    }
    if (!key) {
        key = hive.find(QString());
        if (!key) {
            hive.keys.insert(hive.keys.begin(), Key{QString(), {}, {}, {}});
            hive.reindex();
            key = &hive.keys.front();
        }
    }
    return *key;
}

// The file holds one name a line: a line break in a name would end its line and leave the
// store unreadable, so such a name never reaches it.
void checkName(const QString &name)
{
    if (!name.contains(u'\r') && !name.contains(u'\n'))
        return;
    QString shown = name;
    shown.replace(u'\r', QLatin1String("<CR>")).replace(u'\n', QLatin1String("<LF>"));
    throw RegistryError(
        QStringLiteral("Invalid registry name \"%1\": a name may not hold a line break").arg(shown),
        ERROR_INVALID_NAME);
}

} // namespace

QString RegistryStore::filePath()
{
    return rootDir() + QStringLiteral("/HKEY_LOCAL_MACHINE.reg");
}

bool RegistryStore::keyExists(const QString &key)
{
    Hive hive = load();
    const QString path = normalizeKey(key);
    if (path.isEmpty())
        return true;
    for (const Key &k : hive.keys) {
        if (isUnder(k.path, path))
            return true;
    }
    return false;
}

std::optional<RegValue> RegistryStore::readValue(const QString &key, const QString &name)
{
    Hive hive = load();
    Key *k = hive.find(normalizeKey(key));
    if (!k)
        return std::nullopt;
    if (const Value *v = k->find(name))
        return v->data;
    return std::nullopt;
}

QStringList RegistryStore::valueNames(const QString &key)
{
    Hive hive = load();
    QStringList names;
    if (const Key *k = hive.find(normalizeKey(key))) {
        for (const Value &v : k->values)
            names.append(v.name);
    }
    return names;
}

QStringList RegistryStore::subKeyNames(const QString &key)
{
    Hive hive = load();
    const QString path = normalizeKey(key);
    QStringList names;
    QSet<QString> seen;
    for (const Key &k : hive.keys) {
        if (k.path.isEmpty() || !isUnder(k.path, path) || k.path.size() == path.size())
            continue;
        const QString rest = path.isEmpty() ? k.path : k.path.mid(path.size() + 1);
        const QString child = rest.section(u'\\', 0, 0);
        const QString folded = child.toCaseFolded();
        if (!seen.contains(folded)) {
            seen.insert(folded);
            names.append(child);
        }
    }
    return names;
}

void RegistryStore::createKey(const QString &key)
{
    checkName(key);
    WriteLock lock;
    Hive hive = load();
    const QString path = normalizeKey(key);
    if (hive.find(path) && !path.isEmpty())
        return;
    ensureKey(hive, path);
    save(hive);
}

void RegistryStore::writeValue(const QString &key, const QString &name, const RegValue &value)
{
    checkName(key);
    checkName(name);
    WriteLock lock;
    Hive hive = load();
    ensureKey(hive, normalizeKey(key)).set(name, value, formatData(value));
    save(hive);
}

bool RegistryStore::deleteValue(const QString &key, const QString &name)
{
    WriteLock lock;
    Hive hive = load();
    Key *k = hive.find(normalizeKey(key));
    if (!k || !k->remove(name))
        return false;
    save(hive);
    return true;
}

bool RegistryStore::deleteKey(const QString &key)
{
    WriteLock lock;
    Hive hive = load();
    const QString path = normalizeKey(key);
    if (path.isEmpty())
        return false; // the root cannot be deleted
    const auto before = hive.keys.size();
    std::erase_if(hive.keys, [&](const Key &k) { return isUnder(k.path, path); });
    if (hive.keys.size() == before)
        return false;
    hive.reindex();
    save(hive);
    return true;
}

} // namespace vq
